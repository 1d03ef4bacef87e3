"""Start-up benchmark: how soon a fresh process can encode.

Usage: python benchmarks/start_bench.py [--runs N] [--encoding cl100k_base]

Goals checked (printed as ok / MISSED), each the median of N fresh processes:
  - `import fennimar`, cumulative as `python -X importtime` reports it: <= 10 ms;
  - the first `fennimar.get_encoding("cl100k_base")` after it, data present
    and compiled (the pinned-hash check of its data files included): <= 10 ms;
  - the command line as a user runs it, wall time from start to exit of the
    `fennimar` script: `fennimar --help` and `fennimar encode "hello world"`
    <= 150 ms each (on an idle machine; the interpreter's own start included).
The data directory is FENNIMAR_DATA_DIR (or the default one); one process
before the runs makes sure the encoding is fetched and compiled there. Writes
benchmarks/results/start.json.
"""

from __future__ import annotations

import argparse
import json
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
IMPORT_GOAL_MS = 10.0
GET_ENCODING_GOAL_MS = 10.0
COMMAND_GOAL_MS = 150.0
COMMANDS = {"fennimar --help": ["--help"], 'fennimar encode "hello world"': ["encode", "hello world"]}

GET_ENCODING = """
import time
import fennimar
t = time.perf_counter()
fennimar.get_encoding({name!r})
print((time.perf_counter() - t) * 1e3)
"""


def import_ms() -> float:
    done = subprocess.run([sys.executable, "-X", "importtime", "-c", "import fennimar"], capture_output=True,
                          text=True, check=True)
    # The last line is the package itself: "import time: self | cumulative | fennimar" (microseconds).
    line = [row for row in done.stderr.splitlines() if row.rstrip().endswith("| fennimar")][-1]
    return int(line.split("|")[1]) / 1e3


def get_encoding_ms(name: str) -> float:
    done = subprocess.run([sys.executable, "-c", GET_ENCODING.format(name=name)], capture_output=True, text=True,
                          check=True)
    return float(done.stdout)


def fennimar_script() -> list[str]:
    """The installed `fennimar` script beside this interpreter, or `python -m fennimar` without one."""
    script = Path(sys.executable).with_name("fennimar")
    return [str(script)] if script.is_file() else [sys.executable, "-m", "fennimar"]


def command_ms(argv: list[str]) -> tuple[float, float]:
    """Wall and CPU (user + system) milliseconds of one run; the CPU time hardly
    moves on a busy machine, so it tells a slow start from a crowded one."""
    cpu = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    subprocess.run(fennimar_script() + argv, capture_output=True, check=True)
    wall = (time.perf_counter() - started) * 1e3
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - cpu.ru_utime + after.ru_stime - cpu.ru_stime) * 1e3


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=21)
    ap.add_argument("--encoding", default="cl100k_base")
    ap.add_argument("--quick", action="store_true", help="7 runs")
    args, _ = ap.parse_known_args()
    runs = 7 if args.quick else args.runs
    get_encoding_ms(args.encoding)  # fetched and compiled before anything is timed
    imports = [import_ms() for _ in range(runs)]
    loads = [get_encoding_ms(args.encoding) for _ in range(runs)]
    command_runs = {what: [command_ms(argv) for _ in range(runs)] for what, argv in COMMANDS.items()}
    commands = {what: [wall for wall, _ in v] for what, v in command_runs.items()}
    commands_cpu = {what: [cpu for _, cpu in v] for what, v in command_runs.items()}
    result = {
        "runs": runs,
        "python": sys.version.split()[0],
        "import_fennimar_ms": {"median": statistics.median(imports), "min": min(imports)},
        f"get_encoding_{args.encoding}_ms": {"median": statistics.median(loads), "min": min(loads)},
        "commands_wall_ms": {what: {"median": statistics.median(v), "min": min(v)} for what, v in commands.items()},
        "commands_cpu_ms": {what: {"median": statistics.median(v), "min": min(v)} for what, v in commands_cpu.items()},
    }
    goals = [("import fennimar", imports, IMPORT_GOAL_MS),
             (f"first get_encoding({args.encoding!r})", loads, GET_ENCODING_GOAL_MS)]
    goals += [(what, values, COMMAND_GOAL_MS) for what, values in commands.items()]
    for what, values, goal in goals:
        median = statistics.median(values)
        cpu = f"  cpu median {statistics.median(commands_cpu[what]):6.2f} ms" if what in commands_cpu else ""
        print(f"{what:<40} median {median:6.2f} ms  min {min(values):6.2f} ms  (goal <= {goal:g} ms: "
              f"{'ok' if median <= goal else 'MISSED'}){cpu}")
    out = REPO / "benchmarks" / "results"
    out.mkdir(parents=True, exist_ok=True)
    (out / "start.json").write_text(json.dumps(result, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
