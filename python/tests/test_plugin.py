"""The pytest plugin: the board fixture with its marker, and a failing test's report showing the
board's console tail and summary. (pytester comes with -p pytester, as ctest runs these tests.)"""


def test_a_wrong_expectation_fails_with_the_console_tail_and_summary(pytester, elf):
    pytester.makepyfile(test_wrong="""
        import pytest

        @pytest.mark.iopsim(faults=["shared-bit@3=0"])
        def test_expects_a_clean_pass(board):
            assert board.run(passes=1).failure_lines == 0

        def test_a_clean_pass(board):
            assert board.run(passes=1).status == 0
    """)
    # -rP shows the passing tests' report sections too: the passing board must have none.
    result = pytester.runpytest_subprocess("-p", "iopsim.pytest_plugin", "--iopsim-elf", elf, "-rP")
    result.assert_outcomes(passed=1, failed=1)
    result.stdout.fnmatch_lines([
        "*- iopsim board -*",
        "console, last 20 lines:",
        "after gen cert err = 0",
        "*",
        "Shared key computation PASS, generated keys, iter = 9",
        "failure lines (1), the first 1:",
        "pass 1, iter 1: Shared key computation, imported keys FAIL, iter = 1",
        "summary: Summary(stop='pass limit', status=8, passes=1, failure_lines=1, *",
    ])
    assert result.stdout.str().count("- iopsim board -") == 1  # the passing test's board is not shown
