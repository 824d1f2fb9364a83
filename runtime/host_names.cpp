// Keeps the host runtime library non-empty while its sources arrive one by one.
#include "runtime/host_names.h"
