# SPDX-License-Identifier: MIT
"""dask_scale.py: vardel.dask at scale, against the tool, for BENCHMARKS.md.

    dask_scale.py throughput --cli PATH --testkit PATH [--workers N] [--rounds R] ...
    dask_scale.py million [--entries N] [--folders N] [--workers N] [--window N] ...
    dask_scale.py resume --testkit PATH [--kills K] [--files N] ...

throughput: a LocalCluster of N single-threaded worker processes (started,
every worker with the binding imported, before any clock starts) runs
vardel.dask.convert_tree on a tree, against `vardel convert -r SRC -o DST -j N`
run whole on the same tree, the two taking turns (A B, B A, ...), each output
folder removed between runs.  The trees: 5,000 photos of 64x48 in 50 folders
(hard links to 50 generated photos), 24 generated photos of 4032x3024 in 4
folders, and 96 corpus photos (the corpus's autumn, lights, spring,
compare_still_1, alpha and pug, 16 copies of each, a folder each) when the
corpus is there.

million: a tree of N entries (hard links to 64 generated 64x48 photos, so
that the walk reads real HEIC headers) through convert_tree with the photo
step of every worker replaced by one that writes nothing: the walk, the
batches, the window, the scheduler and the workers' own steps, without the
conversions.  The scheduler and the workers are processes of their own
(dask scheduler / dask worker), so that the client's peak (this process) and
the scheduler's peak resident set are told apart.

resume: a tree converted by runs that are killed (SIGKILL to the client,
the scheduler and every worker at once) at random moments, then a run that
finishes; its outputs against a clean run's, and the checks of the brief:
outputs byte-identical, none written twice (each output's inode and time
from when it first appeared), no temporary left.

Everything goes to --work (default /tmp/vardel-dask-scale), inputs kept
between runs.  Prints Markdown on stdout.  Debian's /usr/bin/python3 with
python3-distributed; PYTHONPATH and VARDEL_LIBRARY as for the binding.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time
from typing import Any, Dict, List, Optional, Tuple

# The shared corpus beside the repository, as the tests find it.
DEFAULT_CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared",
                              "corpus", "heic")


def _log(*args: Any) -> None:
    print("dask_scale:", *args, file=sys.stderr, flush=True)


def _warm() -> int:
    import vardel  # noqa: F401  (loads the library in the worker)
    import vardel.dask  # noqa: F401
    return os.getpid()


def _make(testkit: str, path: str, size: str, seed: int) -> None:
    if not os.path.exists(path):
        subprocess.run([testkit, "heic", path, "--size", size, "--seed", str(seed)], check=True,
                       stdout=subprocess.DEVNULL)


def _linked_tree(root: str, photos: List[str], folders: int, per_folder: int) -> str:
    """root/dNNNN/fNNNNN.heic, hard links to 'photos' in turn; made once."""
    done = os.path.join(root, ".made")
    if os.path.exists(done):
        return root
    shutil.rmtree(root, ignore_errors=True)
    k = 0
    for d in range(folders):
        folder = os.path.join(root, f"d{d:04d}")
        os.makedirs(folder)
        for f in range(per_folder):
            os.link(photos[k % len(photos)], os.path.join(folder, f"f{f:05d}.heic"))
            k += 1
    open(done, "w").close()
    return root


def _tiny_tree(work: str, testkit: str, files: int, folders: int, size: str) -> str:
    photos = []
    for seed in range(50):
        path = os.path.join(work, "photos", f"tiny-{size}-{seed}.heic")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        _make(testkit, path, size, seed)
        photos.append(path)
    return _linked_tree(os.path.join(work, f"tiny-{files}-{folders}-{size}"), photos, folders,
                        files // folders)


def _large_tree(work: str, testkit: str) -> str:
    root = os.path.join(work, "large-12mp")
    if os.path.exists(os.path.join(root, ".made")):
        return root
    photos = []
    for seed in range(4):
        path = os.path.join(work, "photos", f"large-{seed}.heic")
        _log("making", path)
        _make(testkit, path, "4032x3024", 100 + seed)
        photos.append(path)
    shutil.rmtree(root, ignore_errors=True)
    for seed, photo in enumerate(photos):
        folder = os.path.join(root, f"p{seed}")
        os.makedirs(folder)
        for i in range(6):
            os.link(photo, os.path.join(folder, f"IMG_{i:04d}.heic"))
    open(os.path.join(root, ".made"), "w").close()
    return root


def _corpus_tree(work: str, corpus: str) -> Optional[str]:
    names = ["autumn_1440x960", "lights_1440x960", "spring_1440x960", "compare_still_1",
             "alpha_1440x960", "pug"]
    if not all(os.path.exists(os.path.join(corpus, n + ".heic")) for n in names):
        return None
    root = os.path.join(work, "corpus-96")
    if os.path.exists(os.path.join(root, ".made")):
        return root
    shutil.rmtree(root, ignore_errors=True)
    for name in names:
        os.makedirs(os.path.join(root, name))
        for i in range(16):
            shutil.copyfile(os.path.join(corpus, name + ".heic"),
                            os.path.join(root, name, f"{name}_{i}.heic"))
    open(os.path.join(root, ".made"), "w").close()
    return root


def _machine() -> List[str]:
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return [f"- CPU: {model}; nproc {os.cpu_count()} ({len(os.sched_getaffinity(0))} usable)",
            f"- load average: {' '.join(load)}",
            f"- Python {sys.version.split()[0]}, distributed "
            f"{__import__('distributed').__version__}"]


def throughput(args: argparse.Namespace) -> int:
    from distributed import Client, LocalCluster
    import vardel.dask

    work = args.work
    os.makedirs(work, exist_ok=True)
    trees: List[Tuple[str, str, int]] = []
    sets = args.sets.split(",")
    if "tiny" in sets:
        trees.append((f"{args.files} photos of {args.size} in {args.folders} folders",
                      _tiny_tree(work, args.testkit, args.files, args.folders, args.size),
                      args.files))
    if "large" in sets:
        trees.append(("24 generated photos of 4032x3024 (12.2 MP) in 4 folders",
                      _large_tree(work, args.testkit), 24))
    if "corpus" in sets:
        corpus = _corpus_tree(work, args.corpus)
        if corpus is None:
            _log(f"no corpus at {args.corpus}: its row is left out")
        else:
            trees.append(("96 corpus photos (80 of 1440x960, 16 of 4032x3024), 6 folders",
                          corpus, 96))
    n = args.workers
    rows = []
    env = dict(os.environ)
    with LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                      dashboard_address=None, silence_logs=40) as cluster, \
            Client(cluster) as client:
        client.run(_warm)
        for label, tree, count in trees:
            tool_times: List[float] = []
            dask_times: List[float] = []
            ratios: List[float] = []
            for r in range(args.rounds):
                out_tool = os.path.join(work, "out-tool")
                out_dask = os.path.join(work, "out-dask")
                times: Dict[str, float] = {}
                for side in (["tool", "dask"] if r % 2 == 0 else ["dask", "tool"]):
                    out = out_tool if side == "tool" else out_dask
                    shutil.rmtree(out, ignore_errors=True)
                    start = time.perf_counter()
                    if side == "tool":
                        subprocess.run([args.cli, "convert", "-r", tree, "-o", out, "-j", str(n),
                                        "--quiet", "--quiet"], check=True, env=env,
                                       stderr=subprocess.DEVNULL)
                    else:
                        summary = vardel.dask.convert_tree(
                            client, tree, out, progress=False,
                            batch_seconds=args.batch_seconds, window=args.window)
                        if summary.converted != count or summary.failed:
                            raise SystemExit(f"dask run: {summary.converted} converted, "
                                             f"{summary.failed[:3]}")
                    times[side] = time.perf_counter() - start
                tool_times.append(times["tool"])
                dask_times.append(times["dask"])
                ratios.append(times["dask"] / times["tool"])
                _log(label, f"round {r + 1}: tool {times['tool']:.3f} s, "
                     f"dask {times['dask']:.3f} s")
            rows.append((label, statistics.median(tool_times), statistics.median(dask_times),
                         statistics.median(ratios)))
    print(f"## Dask throughput (`dask_scale.py throughput --workers {n} --rounds {args.rounds}`)")
    print()
    print(*_machine(), sep="\n")
    print()
    print(f"| tree | `vardel convert -r -j {n}` s | convert_tree, LocalCluster {n} × 1 s | "
          "time ÷ tool's | throughput ÷ tool's |")
    print("|---|--:|--:|--:|--:|")
    for label, tool_s, dask_s, ratio in rows:
        print(f"| {label} | {tool_s:.3f} | {dask_s:.3f} | {ratio:.3f} | {1 / ratio:.3f} |")
    return 0


def _install_stub(seconds: float) -> int:
    """The photo step of this worker, stubbed: nothing read, nothing written,
    'seconds' a photo spent asleep (the GIL released, as a conversion does)."""
    import vardel.dask

    def stub(*args: Any, **kwargs: Any) -> Tuple[str, str]:
        if seconds > 0:
            time.sleep(seconds)
        return "converted", ""

    vardel.dask._task = stub
    return os.getpid()


def _scheduler_tasks(dask_scheduler: Any) -> int:
    return len(dask_scheduler.tasks)


def _peak_kib(pid: Any = "self") -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def _cluster(work: str, workers: int, threads: int) -> Tuple[List[subprocess.Popen], str]:
    """A scheduler and workers as processes of their own; the scheduler file."""
    sched_file = os.path.join(work, "scheduler.json")
    if os.path.exists(sched_file):
        os.remove(sched_file)
    procs = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler",
                               "--scheduler-file", sched_file, "--host", "127.0.0.1",
                               "--dashboard-address", ":0", "--no-dashboard"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    for _ in range(600):
        if os.path.exists(sched_file):
            break
        time.sleep(0.1)
    procs.append(subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker",
                                   "--scheduler-file", sched_file, "--nworkers", str(workers),
                                   "--nthreads", str(threads), "--no-dashboard"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    return procs, sched_file


def million(args: argparse.Namespace) -> int:
    from distributed import Client
    import vardel.dask

    work = args.work
    os.makedirs(work, exist_ok=True)
    photos = []
    for seed in range(64):
        path = os.path.join(work, "photos", f"tiny-64x48-{seed}.heic")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        _make(args.testkit, path, "64x48", seed)
        photos.append(path)
    _log("making the tree (once)")
    tree = _linked_tree(os.path.join(work, f"million-{args.entries}-{args.folders}"), photos,
                        args.folders, args.entries // args.folders)
    entries = args.folders * (args.entries // args.folders)
    out = os.path.join(work, "million-out")
    shutil.rmtree(out, ignore_errors=True)

    # The walk alone, as the client runs it.
    start = time.perf_counter()
    walked = sum(1 for _ in vardel.dask._tree_records(tree, out, ".jpg", False, False))
    walk_s = time.perf_counter() - start
    _log(f"walk alone: {walked} in {walk_s:.1f} s")

    procs, sched_file = _cluster(work, args.workers, 1)
    try:
        with Client(scheduler_file=sched_file) as client:
            client.wait_for_workers(args.workers, timeout=120)
            client.run(_install_stub, args.stub_ms / 1000.0)
            sched_pid = client.run_on_scheduler(os.getpid)
            client_before = _peak_kib()
            most = [0]
            stop = threading.Event()

            def sample() -> None:
                while not stop.wait(0.5):
                    try:
                        most[0] = max(most[0], client.run_on_scheduler(_scheduler_tasks))
                    except Exception:
                        pass

            sampler = threading.Thread(target=sample, daemon=True)
            sampler.start()
            start = time.perf_counter()
            summary = vardel.dask.convert_tree(client, tree, out, progress=False,
                                               window=args.window)
            run_s = time.perf_counter() - start
            stop.set()
            sampler.join()
            sched_peak = _peak_kib(sched_pid)
            client_peak = _peak_kib()
    finally:
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
    if summary.converted != entries or summary.failed:
        raise SystemExit(f"million: {summary.converted} of {entries}, {summary.failed[:3]}")
    window = args.window or "default (threads + 4)"
    print(f"## A simulated tree of {entries:,} photos (`dask_scale.py million --workers "
          f"{args.workers}{' --window ' + str(args.window) if args.window else ''}"
          f" --stub-ms {args.stub_ms:g}`)")
    print()
    print(*_machine(), sep="\n")
    print()
    print("| what | figure |")
    print("|---|--:|")
    print(f"| entries ({args.folders} folders) | {entries:,} |")
    print(f"| the walk alone (client, one thread) | {walk_s:.1f} s |")
    print(f"| convert_tree, the photo step stubbed ({args.stub_ms:g} ms asleep), {args.workers} "
          f"workers, window {window} | {run_s:.1f} s |")
    print(f"| per photo | {run_s / entries * 1e6:.1f} µs |")
    if args.stub_ms > 0:
        asleep = entries * args.stub_ms / 1000.0 / args.workers
        print(f"| beyond the stub's sleep ({asleep:.0f} s on {args.workers} workers) | "
              f"{run_s - asleep:.1f} s |")
    print(f"| most tasks on the scheduler (sampled twice a second) | {most[0]} |")
    print(f"| client peak RSS (before the run: {client_before / 1024:.0f} MiB) | "
          f"{client_peak / 1024:.0f} MiB |")
    print(f"| scheduler peak RSS | {sched_peak / 1024:.0f} MiB |")
    print(f"| client + scheduler | {(client_peak + sched_peak) / 1024:.0f} MiB |")
    return 0


_RESUME_CHILD = r"""
import json, os, sys
from distributed import Client, LocalCluster
import vardel.dask
def main():
    src, dst, manifest, workers, report = sys.argv[1:6]
    with LocalCluster(n_workers=int(workers), threads_per_worker=1, processes=True,
                      dashboard_address=None, silence_logs=50) as cluster, Client(cluster) as c:
        s = vardel.dask.convert_tree(c, src, dst, progress=False, manifest=manifest)
    with open(report, "w") as f:
        json.dump({"converted": s.converted, "skipped": s.skipped, "failed": s.failed}, f)
if __name__ == "__main__":
    main()
"""


def _outputs(root: str) -> Dict[str, Tuple[int, int, int]]:
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            found[os.path.relpath(path, root)] = (st.st_ino, st.st_mtime_ns, st.st_size)
    return found


def _same(a: str, b: str) -> bool:
    with open(a, "rb") as f, open(b, "rb") as g:
        return f.read() == g.read()


def resume(args: argparse.Namespace) -> int:
    work = args.work
    os.makedirs(work, exist_ok=True)
    photos = []
    for seed in range(50):
        path = os.path.join(work, "photos", f"tiny-{args.size}-{seed}.heic")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        _make(args.testkit, path, args.size, seed)
        photos.append(path)
    tree = _linked_tree(os.path.join(work, f"resume-{args.files}-{args.size}"), photos,
                        args.folders, args.files // args.folders)
    count = args.folders * (args.files // args.folders)
    child = os.path.join(work, "resume_child.py")
    with open(child, "w") as f:
        f.write(_RESUME_CHILD)

    def run(dst: str, manifest: str, kill_after: Optional[float]) -> Tuple[Optional[dict], float]:
        report = os.path.join(work, "resume-report.json")
        if os.path.exists(report):
            os.remove(report)
        start = time.perf_counter()
        proc = subprocess.Popen([sys.executable, child, tree, dst, manifest, str(args.workers),
                                 report], start_new_session=True)
        if kill_after is not None:
            try:
                proc.wait(kill_after)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)  # the client, scheduler and workers
                proc.wait()
                # Nannies' workers may take a moment to go.
                time.sleep(1.0)
                return None, time.perf_counter() - start
        proc.wait()
        with open(report) as f:
            return json.load(f), time.perf_counter() - start

    ref = os.path.join(work, "resume-ref")
    shutil.rmtree(ref, ignore_errors=True)
    clean, clean_s = run(ref, os.path.join(work, "resume-ref.jsonl"), None)
    assert clean is not None and clean["converted"] == count, clean
    _log(f"clean run: {clean_s:.1f} s")

    dst = os.path.join(work, "resume-out")
    manifest = os.path.join(work, "resume-out.jsonl")
    shutil.rmtree(dst, ignore_errors=True)
    if os.path.exists(manifest):
        os.remove(manifest)
    rng = random.Random(args.seed)
    first_seen: Dict[str, Tuple[int, int, int]] = {}
    lines = []
    for k in range(args.kills):
        # A random moment within what is left of the run (the cluster's
        # start-up, about a second, is a part of it).
        left = 1 - len(first_seen) / count
        at = rng.uniform(0.5, 1.0 + max(0.5, (clean_s - 1.0) * left * 0.9))
        result, took = run(dst, manifest, at)
        present = _outputs(dst)
        whole = [p for p in present if not os.path.basename(p).startswith(".")]
        temps = len(present) - len(whole)
        for name in whole:
            first_seen.setdefault(name, present[name])
            assert _same(os.path.join(dst, name), os.path.join(ref, name)), name
        lines.append(f"| killed run {k + 1} | SIGKILL at {at:.1f} s | {len(whole)} in place, "
                     f"{temps} temporaries |" if result is None else
                     f"| run {k + 1} (ended before its kill) | {took:.1f} s | "
                     f"{result['converted']} converted |")
        _log(lines[-1])
    before = len([p for p in _outputs(dst) if not os.path.basename(p).startswith(".")])
    final, final_s = run(dst, manifest, None)
    assert final is not None
    present = _outputs(dst)
    names = sorted(present)
    leftover = [p for p in names if os.path.basename(p).startswith(".")]
    identical = names == sorted(_outputs(ref)) and all(
        _same(os.path.join(dst, p), os.path.join(ref, p)) for p in names)
    rewritten = [p for p, seen in first_seen.items() if present.get(p) != seen]
    converted_rows: Dict[str, int] = {}
    with open(manifest, encoding="utf-8") as f:
        for line in f:
            try:
                row = json.loads(line)
            except ValueError:
                continue  # a line cut by a kill
            if row["status"] == "converted":
                converted_rows[row["output"]] = converted_rows.get(row["output"], 0) + 1
    twice = [p for p, n in converted_rows.items() if n > 1]
    print(f"## Resumption (`dask_scale.py resume --kills {args.kills} --files {count} "
          f"--size {args.size} --workers {args.workers}`)")
    print()
    print(*_machine(), sep="\n")
    print()
    print("| run | when | outputs |")
    print("|---|---|---|")
    print(f"| clean run (reference) | {clean_s:.1f} s | {count} converted |")
    print(*lines, sep="\n")
    print(f"| final run | {final_s:.1f} s | {final['converted']} converted, {final['skipped']} "
          f"skipped (in place at its start: {before}), {len(final['failed'])} failed |")
    print()
    print(f"- every output byte-identical to the clean run's: {'yes' if identical else 'NO'}")
    print(f"- outputs written again after they first appeared (inode or time changed): "
          f"{len(rewritten)}")
    print(f"- outputs with two 'converted' lines in the manifest: {len(twice)}")
    print(f"- temporaries left: {len(leftover)}")
    print(f"- final run skipped exactly what was in place: "
          f"{'yes' if final['skipped'] == before else 'NO'}")
    ok = identical and not rewritten and not twice and not leftover and \
        final["skipped"] == before and final["converted"] + before == count
    return 0 if ok else 1


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="what", required=True)
    default_work = os.path.join("/tmp", "vardel-dask-scale")
    for name in ("throughput", "million", "resume"):
        p = sub.add_parser(name)
        p.add_argument("--work", default=default_work)
        p.add_argument("--workers", type=int, default=4)
        p.add_argument("--testkit", required=True, help="the test kit's vardel_testkit_make")
        if name == "throughput":
            p.add_argument("--cli", required=True)
            p.add_argument("--rounds", type=int, default=5)
            p.add_argument("--files", type=int, default=5000)
            p.add_argument("--folders", type=int, default=50)
            p.add_argument("--size", default="64x48")
            p.add_argument("--sets", default="tiny,large,corpus")
            p.add_argument("--corpus", default=DEFAULT_CORPUS)
            p.add_argument("--batch-seconds", type=float, default=1.0)
            p.add_argument("--window", type=int, default=None)
        elif name == "million":
            p.add_argument("--entries", type=int, default=1_000_000)
            p.add_argument("--folders", type=int, default=1000)
            p.add_argument("--window", type=int, default=None)
            p.add_argument("--stub-ms", type=float, default=0.0,
                           help="milliseconds each stubbed photo sleeps")
        else:
            p.add_argument("--kills", type=int, default=3)
            p.add_argument("--files", type=int, default=4000)
            p.add_argument("--folders", type=int, default=40)
            p.add_argument("--size", default="320x240")
            p.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv[1:])
    return {"throughput": throughput, "million": million, "resume": resume}[args.what](args)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
