"""Benchmark vantik against PyTorch, scikit-learn and a NumPy loop on the same MLPs.

    python benchmarks/run.py [--rounds 3] [--threads 1,2] [--workloads W1,W2,W3,P1,P2]
                             [--backends vantik,torch,sklearn,numpy] [--quick]
                             [--python vantik-native=PATH] [--python vantik-pypy=PATH]
                             [--python vantik-wheel=PATH]
                             [--step-benchmark PATH]

Every run is a fresh `worker.py` subprocess with its thread count fixed in the environment,
under this interpreter or the one given for its backend with --python. Prints one table per
workload and thread count (medians over rounds) and writes all raw results to
benchmarks/results/latest.json. `bash benchmarks/run.sh` sets everything up and calls this.
"""

from __future__ import annotations

import argparse
import datetime as _dt
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from backends import NAMES, VARIANTS  # noqa: E402
from benchlib import get_workload, WORKLOADS  # noqa: E402  (NumPy only; never a backend)
from worker import REPORTED_VARS, THREAD_VARS  # noqa: E402

BACKENDS = NAMES + tuple(VARIANTS)
REFERENCE = "vantik"


def csv_list(text, allowed=None, conv=str):
    items = [conv(t.strip()) for t in text.split(",") if t.strip()]
    if allowed is not None:
        bad = [i for i in items if i not in allowed]
        if bad:
            raise argparse.ArgumentTypeError(f"unknown {bad}; choose from {', '.join(allowed)}")
    return items


def parse_args(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", type=lambda s: csv_list(s, conv=int), default=[1, 2])
    ap.add_argument("--workloads", type=lambda s: csv_list(s, WORKLOADS), default=list(WORKLOADS))
    ap.add_argument(
        "--backends",
        type=lambda s: csv_list(s, BACKENDS),
        help=f"default: {','.join(NAMES)} and every backend given a --python",
    )
    ap.add_argument(
        "--python",
        action="append",
        default=[],
        metavar="BACKEND=PATH",
        type=python_option,
        help="run this backend's workers under another interpreter (repeatable); "
        f"{' and '.join(VARIANTS)} need one",
    )
    ap.add_argument(
        "--step-benchmark",
        metavar="PATH",
        help="the C++ step_benchmark binary: run it at each thread count and show "
        "vantik's W3 rate as a share of its best GEMM rate",
    )
    ap.add_argument("--quick", action="store_true", help="shrink rows/epochs for a smoke run")
    ap.add_argument("--timeout", type=float, default=1200, help="seconds allowed per run")
    ap.add_argument("--output", default=os.path.join(HERE, "results", "latest.json"))
    args = ap.parse_args(argv)
    args.python = dict(args.python)
    if args.backends is None:  # the vantik builds side by side, then the peers
        args.backends = (
            [REFERENCE]
            + [v for v in VARIANTS if v in args.python]
            + [b for b in NAMES if b != REFERENCE]
        )
    unbound = [b for b in args.backends if b in VARIANTS and b not in args.python]
    if unbound:
        ap.error(
            f"{', '.join(unbound)} must be given an interpreter: "
            + " ".join(f"--python {b}=PATH" for b in unbound)
        )
    if args.step_benchmark:
        args.step_benchmark = os.path.abspath(args.step_benchmark)
        if not os.access(args.step_benchmark, os.X_OK):
            ap.error(f"--step-benchmark {args.step_benchmark}: not an executable file")
    return args


def python_option(text):
    """``BACKEND=PATH`` -> (backend, absolute path of an existing interpreter)."""
    name, sep, path = text.partition("=")
    if not sep or name not in BACKENDS:
        raise argparse.ArgumentTypeError(
            f"expected BACKEND=PATH with BACKEND one of {', '.join(BACKENDS)}, got {text!r}"
        )
    path = os.path.abspath(path)
    if not os.access(path, os.X_OK):
        raise argparse.ArgumentTypeError(f"{name}: interpreter {path} is not executable")
    return name, path


# --------------------------------------------------------------------------- running


def child_env(threads: int) -> dict:
    env = dict(os.environ)
    for var in THREAD_VARS:
        env[var] = str(threads)
    return env


def run_one(backend, workload, threads, quick, timeout, python=None):
    cmd = [
        python or sys.executable,
        os.path.join(HERE, "worker.py"),
        "--backend",
        backend,
        "--workload",
        workload,
        "--threads",
        str(threads),
    ]
    if quick:
        cmd.append("--quick")
    load_before = os.getloadavg()[0]
    t0 = time.perf_counter()
    try:
        p = subprocess.run(
            cmd, env=child_env(threads), capture_output=True, text=True, timeout=timeout
        )
    except subprocess.TimeoutExpired:
        return {
            "backend": backend,
            "workload": workload,
            "threads": threads,
            "status": "error",
            "error": f"timed out after {timeout:.0f}s",
        }
    rec = None
    for line in reversed(p.stdout.strip().splitlines()):
        try:
            rec = json.loads(line)
            break
        except ValueError:
            continue
    if rec is None:
        rec = {
            "backend": backend,
            "workload": workload,
            "threads": threads,
            "status": "error",
            "error": f"no JSON result (exit {p.returncode})",
        }
    if rec.get("status") == "error":
        rec["stderr_tail"] = p.stderr[-2000:]
    rec["wall_seconds"] = time.perf_counter() - t0
    rec["loadavg_1min_before"] = load_before
    return rec


# --------------------------------------------------------------------------- summary


def summarize(runs, reference=REFERENCE):
    """Group runs by (workload, threads, backend); medians over the successful rounds and
    the reference/peer ratio of median throughputs (>1 means the reference is faster). Where
    runs carry their round: the median over rounds of the reference/peer ratio within a round,
    and of a backend's gain over its run at the fewest threads of the same round."""
    groups = {}
    for r in runs:
        groups.setdefault((r["workload"], r["threads"], r["backend"]), []).append(r)
    rows = []
    for (wl, th, be), rs in groups.items():
        ok = [r for r in rs if r.get("status") == "ok"]
        row = {
            "workload": wl,
            "threads": th,
            "backend": be,
            "runs": len(ok),
            "status": "ok" if ok else rs[-1].get("status", "error"),
            "error": None if ok else rs[-1].get("error"),
        }
        if ok:
            tp = [r["throughput"] for r in ok]
            losses = [r["final_loss"] for r in ok if r.get("final_loss") is not None]
            growth = [r["rss_growth_mb"] for r in ok if r.get("rss_growth_mb") is not None]
            row.update(
                unit=ok[0]["unit"],
                throughput_median=statistics.median(tp),
                throughput_min=min(tp),
                throughput_max=max(tp),
                peak_rss_mb=statistics.median(r["peak_rss_mb"] for r in ok),
                rss_growth_mb=statistics.median(growth) if growth else None,
                final_loss=statistics.median(losses) if losses else None,
                version=(ok[0].get("backend_info") or {}).get("version"),
            )
        rows.append(row)
    by_key = {(r["workload"], r["threads"], r["backend"]): r for r in rows}
    # Throughput by round: on a shared machine the speed drifts over minutes, and two runs of
    # one round ran close together, so the median of per-round ratios is steadier than the
    # ratio of medians.
    by_round = {}
    for r in runs:
        if r.get("status") == "ok" and "round" in r:
            by_round.setdefault((r["workload"], r["threads"], r["backend"]), {})[r["round"]] = r[
                "throughput"
            ]
    fewest = {}
    for wl, th, _ in by_round:
        fewest[wl] = min(th, fewest.get(wl, th))

    def paired(numerator, denominator):
        a, b = by_round.get(numerator, {}), by_round.get(denominator, {})
        ratios = [a[k] / b[k] for k in a if k in b and b[k]]
        return statistics.median(ratios) if ratios else None

    for row in rows:
        key = (row["workload"], row["threads"], row["backend"])
        ref = by_key.get((row["workload"], row["threads"], reference))
        row["ratio_vs_reference"] = None
        row["paired_ratio_vs_reference"] = None
        if (
            row["backend"] != reference
            and ref
            and ref.get("throughput_median")
            and row.get("throughput_median")
        ):
            row["ratio_vs_reference"] = ref["throughput_median"] / row["throughput_median"]
            row["paired_ratio_vs_reference"] = paired(
                (row["workload"], row["threads"], reference), key
            )
        base = fewest.get(row["workload"])
        row["paired_gain_over_fewest_threads"] = (
            paired(key, (row["workload"], base, row["backend"]))
            if base is not None and row["threads"] != base
            else None
        )
    return rows


NEVER_SLOWER = 0.95


def never_slower(summary):
    """Per workload and backend, each thread count's median rate over the best median rate at any
    smaller thread count: more threads must never be slower (at least NEVER_SLOWER of it)."""
    rates = {}
    for r in summary:
        if r.get("throughput_median"):
            rates.setdefault((r["workload"], r["backend"]), {})[r["threads"]] = r[
                "throughput_median"
            ]
    checks = []
    for (wl, be), by_threads in rates.items():
        counts = sorted(by_threads)
        for i, th in enumerate(counts[1:], 1):
            best = max(by_threads[c] for c in counts[:i])
            ratio = by_threads[th] / best
            checks.append(
                {
                    "workload": wl,
                    "backend": be,
                    "threads": th,
                    "ratio": ratio,
                    "ok": ratio >= NEVER_SLOWER,
                }
            )
    return checks


def _never_slower_cell(check):
    if check is None:
        return "-"
    return f"{check['ratio']:.2f}" + ("" if check["ok"] else "!")


def format_never_slower(checks, workloads, backends):
    if not checks:
        return ""
    counts = sorted({c["threads"] for c in checks})
    by_key = {(c["workload"], c["backend"], c["threads"]): c for c in checks}
    out = [
        "",
        f"Never slower: the median rate at n threads over the best at fewer threads "
        f"(at least {NEVER_SLOWER}; '!' marks a failure)",
        f"  {'workload':<8} {'backend':<16} " + " ".join(f"{f'n={th}':>8}" for th in counts),
    ]
    for wl in workloads:
        for be in backends:
            cells = [by_key.get((wl, be, th)) for th in counts]
            if not any(cells):
                continue
            text = " ".join(f"{_never_slower_cell(c):>8}" for c in cells)
            out.append(f"  {wl:<8} {be:<16} {text}")
    failed = [c for c in checks if not c["ok"]]
    out.append(
        f"  {len(failed)} of {len(checks)} checks below {NEVER_SLOWER}"
        if failed
        else f"  all {len(checks)} checks pass"
    )
    return "\n".join(out)


def _fmt_num(v, digits=0):
    if v is None:
        return "-"
    if digits == 0:
        return f"{v:,.0f}"
    return f"{v:,.{digits}f}"


def format_tables(summary, workloads, threads, backends, quick, reference=REFERENCE, shares=()):
    out = []
    idx = {(r["workload"], r["threads"], r["backend"]): r for r in summary}
    bw = max([9] + [len(b) for b in backends])
    if any(b in VARIANTS for b in backends):
        out.append(
            f"{reference}/peer is {reference}'s median throughput (default build, "
            "CPython) divided by the row's; on the vantik-native, vantik-pypy and "
            "vantik-wheel rows it is the default build's gain over a -march=native build / "
            "CPython's gain over PyPy / the source build's gain over the portable wheel."
        )
    for wl_name in workloads:
        wl = get_workload(wl_name, quick)
        if wl.kind == "train":
            size = f"{wl.rows:,} rows x {wl.epochs} epochs"
        elif wl.kind == "predict_one":
            size = f"{wl.calls:,} one-row calls after {wl.warmup:,} warm-up"
        else:
            size = f"{wl.calls:,} rows in one predict call"
        for th in threads:
            out.append("")
            out.append(f"{wl.name} ({wl.description}; {size}) -- threads={th}")
            head = (
                f"  {'backend':<{bw}} {wl.unit + ' (median)':>20} {'min..max':>21} "
                f"{reference + '/peer':>12} {'paired':>7} {'gain':>6} {'peak RSS MB':>12} "
                f"{'RSS growth MB':>14} {'final loss':>11} {'runs':>5}"
            )
            out.append(head)
            out.append("  " + "-" * (len(head) - 2))
            for be in backends:
                r = idx.get((wl.name, th, be))
                if r is None:
                    continue
                if r["status"] != "ok":
                    out.append(f"  {be:<{bw}} {r['status']} ({r.get('error') or ''})"[:160])
                    continue
                rng = f"{_fmt_num(r['throughput_min'])}..{_fmt_num(r['throughput_max'])}"
                ratio = (
                    "-"
                    if be == reference
                    else (f"{r['ratio_vs_reference']:.3g}x" if r["ratio_vs_reference"] else "-")
                )
                loss = "-" if r["final_loss"] is None else f"{r['final_loss']:.5f}"
                pair = r.get("paired_ratio_vs_reference")
                pair = "-" if pair is None else f"{pair:.3g}x"
                gain = r.get("paired_gain_over_fewest_threads")
                gain = "-" if gain is None else f"{gain:.3g}x"
                out.append(
                    f"  {be:<{bw}} {_fmt_num(r['throughput_median']):>20} {rng:>21} "
                    f"{ratio:>12} {pair:>7} {gain:>6} {_fmt_num(r['peak_rss_mb'], 1):>12} "
                    f"{_fmt_num(r['rss_growth_mb'], 1):>14} {loss:>11} {r['runs']:>5}"
                )
            out.extend(
                format_shares(
                    [s for s in shares if s["workload"] == wl.name and s["threads"] == th]
                )
            )
    return "\n".join(out)


# --------------------------------------------------------------------------- C++ step benchmark

STEP_LINE = re.compile(r"^(W\d)\s+([\d.]+) samples/s\s+([\d.]+) GFLOP/s \(6 x (\d+) weights")
GEMM_LINE = re.compile(r"^GEMM (\d+)x\d+x\d+\s+([\d.]+) GFLOP/s")
SHARE_WORKLOAD = "W3"  # the wide model: big products, where the GEMM rate is the limit


def parse_step_output(text):
    """step_benchmark's lines -> {"threads", "workloads": {name: {...}}, "gemm": [{n, gflops}]}."""
    res = {"threads": None, "workloads": {}, "gemm": []}
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("threads:"):
            res["threads"] = int(line.split(":", 1)[1])
        elif m := STEP_LINE.match(line):
            res["workloads"][m[1]] = {
                "samples_per_s": float(m[2]),
                "gflops": float(m[3]),
                "weights": int(m[4]),
            }
        elif m := GEMM_LINE.match(line):
            res["gemm"].append({"n": int(m[1]), "gflops": float(m[2])})
    return res


def run_step_benchmark(path, threads, rounds, timeout):
    t0 = time.perf_counter()
    try:
        p = subprocess.run(
            [path, str(rounds)],
            env=child_env(threads),
            capture_output=True,
            text=True,
            timeout=timeout,
        )
    except subprocess.TimeoutExpired:
        return {"status": "error", "error": f"timed out after {timeout:.0f}s"}
    res = parse_step_output(p.stdout)
    res.update(output=p.stdout, wall_seconds=time.perf_counter() - t0)
    if p.returncode != 0 or not res["gemm"]:
        res.update(status="error", error=f"exit {p.returncode}: {p.stderr[-500:]}")
    else:
        res["status"] = "ok"
    return res


# Single-thread (or n-thread) float32 GEMM of the peers' own libraries, best of five timings of
# at least 0.2 s, so a W3 rate can be set against the best product any library here reaches.
PEER_GEMM = r"""
import json, sys, time
n, out = 1024, {}
def rate(mul):
    best = 0.0
    for _ in range(5):
        calls, start = 0, time.perf_counter()
        while True:
            mul(); calls += 1
            elapsed = time.perf_counter() - start
            if elapsed >= 0.2: break
        best = max(best, 2.0 * n ** 3 * calls / elapsed / 1e9)
    return best
import numpy as np
a = np.random.default_rng(0).standard_normal((n, n)).astype(np.float32)
c = np.empty_like(a)
out["numpy"] = rate(lambda: np.matmul(a, a, out=c))
try:
    import torch
    torch.set_num_threads(int(sys.argv[1]))
    t = torch.from_numpy(a)
    r = torch.empty_like(t)
    out["torch"] = rate(lambda: torch.mm(t, t, out=r))
except ImportError:
    pass
print(json.dumps(out))
"""


def run_peer_gemm(threads, timeout):
    """{library: GFLOP/s} of a 1024^3 float32 product through NumPy and PyTorch, or {}."""
    try:
        p = subprocess.run(
            [sys.executable, "-c", PEER_GEMM, str(threads)],
            env=child_env(threads),
            capture_output=True,
            text=True,
            timeout=timeout,
        )
        return json.loads(p.stdout) if p.returncode == 0 else {}
    except (subprocess.TimeoutExpired, ValueError):
        return {}


def training_flops_per_sample(layer_sizes):
    """About 6 FLOPs per weight (biases included) per sample for one forward + backward pass
    and update of a dense network: the count step_benchmark uses."""
    weights = sum(i * o + o for i, o in zip(layer_sizes[:-1], layer_sizes[1:]))
    return 6 * weights, weights


def gemm_shares(summary, step, workload=SHARE_WORKLOAD, peers=None):
    """For each thread count with a step_benchmark result: the achieved GFLOP/s of the vantik
    rows (and of step_benchmark's own run of the workload) and its share of the best GEMM
    GFLOP/s measured at that thread count, by step_benchmark or by a peer's library."""
    flops, weights = training_flops_per_sample(get_workload(workload).layer_sizes)
    family = (REFERENCE,) + tuple(VARIANTS)
    out = []
    for th, res in step.items():
        if res.get("status") != "ok":
            continue
        best = dict(max(res["gemm"], key=lambda g: g["gflops"]), source="vantik")
        for library, gflops in (peers or {}).get(th, {}).items():
            if gflops > best["gflops"]:
                best = {"n": 1024, "gflops": gflops, "source": library}
        rates = [
            (r["backend"], r["throughput_median"])
            for r in summary
            if r["workload"] == workload
            and r["threads"] == th
            and r["backend"] in family
            and r.get("throughput_median")
        ]
        rates.sort(key=lambda br: family.index(br[0]))
        if workload in res["workloads"]:
            rates.append(("step_benchmark", res["workloads"][workload]["samples_per_s"]))
        for be, sps in rates:
            gflops = flops * sps / 1e9
            out.append(
                {
                    "workload": workload,
                    "threads": th,
                    "backend": be,
                    "weights": weights,
                    "samples_per_s": sps,
                    "gflops": gflops,
                    "gemm_best_gflops": best["gflops"],
                    "gemm_n": best["n"],
                    "gemm_source": best["source"],
                    "share": gflops / best["gflops"],
                }
            )
    return out


def format_shares(shares):
    if not shares:
        return []
    s0 = shares[0]
    source = {"vantik": "vantik's products (step_benchmark)"}.get(
        s0["gemm_source"], s0["gemm_source"]
    )
    out = [
        f"  {s0['workload']} training rate as a share of the best GEMM rate measured at "
        f"threads={s0['threads']}: {s0['gemm_best_gflops']:.1f} GFLOP/s, "
        f"{s0['gemm_n']}x{s0['gemm_n']}, by {source}; 6 x {s0['weights']:,} weights per "
        "sample:"
    ]
    for s in shares:
        name = "C++ (no Python)" if s["backend"] == "step_benchmark" else s["backend"]
        out.append(
            f"    {name:<16} {_fmt_num(s['samples_per_s']):>10} samples/s = "
            f"{s['gflops']:7.2f} GFLOP/s = {100 * s['share']:5.1f}% of GEMM"
        )
    return out


def format_step_benchmark(step, path):
    out = [
        "",
        f"C++ step benchmark ({os.path.relpath(path)}: Model::fit without Python, one "
        "epoch of the full-size W1-W5 per round, median over rounds; GEMM: square "
        "float32 products through the engine's product routine)",
    ]
    names = sorted({w for r in step.values() for w in r.get("workloads", {})})
    sizes = sorted({g["n"] for r in step.values() for g in r.get("gemm", [])})
    head = "  threads" + "".join(f" {w + ' samples/s':>14}" for w in names)
    head += "".join(f" {'GEMM ' + str(n) + ' GFLOP/s':>18}" for n in sizes)
    out += [head, "  " + "-" * (len(head) - 2)]
    for th, r in step.items():
        if r.get("status") != "ok":
            out.append(f"  {th:>7} error ({r.get('error')})"[:160])
            continue
        gemm = {g["n"]: g["gflops"] for g in r["gemm"]}
        line = f"  {th:>7}" + "".join(
            f" {_fmt_num(r['workloads'][w]['samples_per_s']) if w in r['workloads'] else '-':>14}"
            for w in names
        )
        line += "".join(f" {_fmt_num(gemm.get(n), 2):>18}" for n in sizes)
        out.append(line)
    return "\n".join(out)


def machine_meta(args):
    cpu = platform.processor()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {
        "date": _dt.datetime.now().isoformat(timespec="seconds"),
        "python": sys.version.split()[0],
        "platform": platform.platform(),
        "cpu": cpu,
        "cpu_count": os.cpu_count(),
        "env": {k: os.environ[k] for k in REPORTED_VARS if k in os.environ},
        "args": {k: v for k, v in vars(args).items()},
    }


def header_lines(meta, runs, max_load):
    lines = [
        f"vantik benchmarks  {meta['date']}  {meta['cpu']} ({meta['cpu_count']} cpus)  "
        f"Python {meta['python']}"
    ]
    versions = {}
    for r in runs:
        if r.get("status") == "ok" and r["backend"] not in versions:
            v = (r.get("backend_info") or {}).get("version") or "?"
            if r["backend"] in meta["args"].get("python", {}):
                v += f" on {r.get('python')}"  # a worker under another interpreter
            versions[r["backend"]] = v
    if versions:
        lines.append("versions: " + ", ".join(f"{k} {v}" for k, v in versions.items()))
    if meta["env"]:
        lines.append("environment: " + ", ".join(f"{k}={v}" for k, v in meta["env"].items()))
    if meta["args"]["quick"]:
        lines.append("QUICK mode: shrunken sizes, figures are for smoke-testing only")
    cpus = meta["cpu_count"] or 1
    if max_load > 0.5 * cpus:
        lines.append(
            f"warning: 1-min load average reached {max_load:.2f} before a run "
            f"({cpus} cpus): other work on the machine may have skewed timings"
        )
    return lines


def main(argv=None):
    args = parse_args(argv)
    meta = machine_meta(args)
    runs, missing = [], {}
    total = args.rounds * len(args.threads) * len(args.workloads) * len(args.backends)
    n = 0
    for rnd in range(args.rounds):
        # rotate the backend order each round so no backend always runs first
        k = rnd % len(args.backends)
        order = args.backends[k:] + args.backends[:k]
        # A workload's thread counts run one after the other, so that the runs the paired
        # gains compare ran close together in time.
        for wl in args.workloads:
            for th in args.threads:
                for be in order:
                    n += 1
                    if be in missing:
                        rec = dict(missing[be], workload=wl, threads=th)
                    else:
                        rec = run_one(be, wl, th, args.quick, args.timeout, args.python.get(be))
                        if rec.get("status") == "missing":
                            missing[be] = {
                                "backend": be,
                                "status": "missing",
                                "error": rec.get("error"),
                            }
                    rec["round"] = rnd
                    runs.append(rec)
                    tp = rec.get("throughput")
                    msg = (
                        f"{tp:,.0f} {rec.get('unit', '')}"
                        if tp is not None
                        else f"{rec.get('status')}: {rec.get('error')}"
                    )
                    print(
                        f"[{n}/{total}] round {rnd + 1} threads={th} {wl} {be}: {msg}",
                        file=sys.stderr,
                        flush=True,
                    )

    step = {}
    if args.step_benchmark:
        for th in args.threads:
            print(f"step_benchmark threads={th} ...", file=sys.stderr, flush=True)
            step[th] = run_step_benchmark(args.step_benchmark, th, args.rounds, args.timeout)
    peers = {}
    if step:
        for th in args.threads:
            peers[th] = run_peer_gemm(th, args.timeout)

    summary = summarize(runs)
    shares = gemm_shares(summary, step, peers=peers)
    max_load = max((r.get("loadavg_1min_before", 0) for r in runs), default=0)
    print("\n".join(header_lines(meta, runs, max_load)))
    print(
        format_tables(
            summary, args.workloads, args.threads, args.backends, args.quick, shares=shares
        )
    )
    checks = never_slower(summary)
    print(format_never_slower(checks, args.workloads, args.backends))
    if step:
        print(format_step_benchmark(step, args.step_benchmark))
        print(
            "\nThe peers' float32 GEMM, 1024x1024x1024, GFLOP/s: "
            + "; ".join(
                f"threads={th}: " + ", ".join(f"{lib} {g:.1f}" for lib, g in rates.items())
                for th, rates in peers.items()
            )
        )

    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    with open(args.output, "w") as f:
        json.dump(
            {
                "meta": meta,
                "summary": summary,
                "runs": runs,
                "step_benchmark": {str(k): v for k, v in step.items()},
                "peer_gemm": {str(k): v for k, v in peers.items()},
                "w3_gemm_share": shares,
                "never_slower": checks,
            },
            f,
            indent=1,
        )
    print(f"\nraw results: {os.path.relpath(args.output)}")
    failed = any(r.get("status") == "error" for r in runs)
    failed = failed or any(s.get("status") != "ok" for s in step.values())
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
