"""A damaged header file costs the pass no more than a sound one: an echo
whose .HDR holds three records and claims the whole 32-bit range of message
numbers, with chains that come round in cycles (in every bucket, or through
the bucket tables), is scanned in about the system calls of the same file
with sound chains, counted with strace."""
import shutil
import subprocess

import pytest

import harness
from test_export import HEAD, make_tree

WHOLE_RANGE = r"""
board GAMES range=-2147483648:2147483647
msg 30 mark=1
msg 2078 mark=1
msg 3102 mark=1
echo GAMES
entry GAMES C:\MAIL\GAMES
"""

# Record 1 holds 30, the end of bucket 30's chain 3102, 2078, 30.
EVERY_BUCKET_LOOPS = "link 1 3\n" + "".join(f"bucket {b} 3\n" for b in range(1024))

# Records -1 and -2 lie inside the key-1 table; each links to the other.
THROUGH_THE_TABLES = (
    "poke -1 1 2147483647\npoke -1 9 -2\npoke -1 234 1\n"
    "poke -2 1 2147483647\npoke -2 9 -1\npoke -2 234 1\n"
    "link 1 -1\n" + "".join(f"bucket {b} -1\n" for b in range(1024) if b != 30))


def traced_calls(tree, tmp_path):
    """Runs the pass under strace -c; its exit code, FSTEXPRT.BAT and the
    number of system calls of all its threads. A pass that runs away is
    killed by timeout(1) inside the trace: killing strace would leave it
    running."""
    summary = tmp_path / "summary"
    cmd = ["strace", "-f", "-c", "-o", str(summary), "timeout", "-s", "KILL", "40",
           str(harness.torvex_bin()), "EXPORT"]
    r = subprocess.run(cmd, cwd=tree, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=harness.base_env(), timeout=60)
    totals = [line.split() for line in summary.read_text().splitlines()
              if line.rstrip().endswith(" total")]
    assert totals, summary.read_text()
    return r.returncode, (tree / "FSTEXPRT.BAT").read_bytes(), int(totals[-1][3])


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
def test_cycles_cost_what_sound_chains_cost(tmp_path):
    sound_rc, sound_bat, sound = traced_calls(make_tree(tmp_path / "sound", WHOLE_RANGE),
                                              tmp_path)
    assert (sound_rc, sound_bat) == (0, HEAD)
    for name, damage in [("loops", EVERY_BUCKET_LOOPS), ("tables", THROUGH_THE_TABLES)]:
        tree = make_tree(tmp_path / name, WHOLE_RANGE + damage)
        rc, bat, calls = traced_calls(tree, tmp_path)
        assert (rc, bat) == (0, HEAD), name
        assert calls <= sound + 20, (name, calls, sound)
