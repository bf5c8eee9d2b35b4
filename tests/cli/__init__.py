"""ostreltest-cli as a script, a bench and lab automation meet it: the real
executable against the simulated device library beside it and the broken ones,
with the library's log as the witness of what reached the device. One module
per subject, all sharing common.py; __main__.py runs groups of cases:

    PYTHONPATH=tests python3 -m cli --cli build/default/bin/ostreltest-cli \\
        --fixtures build/default/tests/fixtures --manual cli/ostreltest-cli.1 GROUP...

For a Windows build under Wine, add --emulator "tests/win32/wine/run PREFIX
win64" --fixture-suffix .dll --missing-code 126 --not-library-code 193 (the
interrupt, manual and binary groups are Linux-only). The fault, vcd and
play_record groups need sigrok-cli, the selftest_junit and fault groups
Debian's python3-junitparser, the serve groups PyVISA with pyvisa-py and
lxi-tools; the scpi groups need nothing more. Every row of a table runs as
a subtest named after it, so a failure names its row.
tests/cli/CMakeLists.txt registers each group as a test: cli_GROUP, or
serve_GROUP for the server's.
"""
