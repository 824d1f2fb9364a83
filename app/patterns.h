/*
 * The fixed byte patterns of the test application, in one place so that a host test can
 * recompute the known answer from them.
 */
#pragma once
#include <stdint.h>

// Private keys: byte 0 stays zero so both keys lie below the B-233 group order (about 2^232),
// and the other bytes are never all zero, so the crypto service accepts them.
constexpr uint8_t privKey1Byte(uint32_t i, uint32_t iter) { return i == 0 ? 0 : uint8_t(i * 0x11 + iter * 3 + 1); }
constexpr uint8_t privKey2Byte(uint32_t i) { return i == 0 ? 0 : uint8_t(0xA0 + i); }

constexpr uint8_t randomByte(uint32_t i) { return uint8_t(i * 5 + 3); }
constexpr uint8_t ivDataByte(uint32_t i) { return uint8_t(0x5A ^ (i * 9)); }

// The generated-keys check's AES-128 test key, its IV and the plaintext block (byte i is i + 1).
constexpr uint8_t testKeyByte(uint32_t i) { return uint8_t(0x2B + 0x11 * i); }
constexpr uint8_t testIvByte(uint32_t i) { return uint8_t(0xF0 - 0x0F * i); }
constexpr uint8_t plainByte(uint32_t i) { return uint8_t(i + 1); }

// First four bytes of AES-128-CBC(plaintext block, test key, test IV), in ciphertext order.
constexpr uint8_t kKnownAnswer[4] = {0x1d, 0xc3, 0x4d, 0xd0};
