# SPDX-License-Identifier: MIT
"""dask_tree.py SRC DST WORKERS FORMAT QUALITY REPORT: one timed run of
vardel.dask.convert_tree on a LocalCluster of WORKERS single-threaded worker
processes, for vardel_bench.

The cluster is started and every worker has imported vardel (and loaded the
library) before the clock starts, as on a cluster that is up already: the
figure is the conversion of the tree alone.  REPORT gets one line,
"ELAPSED_S CPU_S PEAK_MIB CONVERTED": wall seconds of convert_tree, the CPU
seconds the workers spent in it, the largest worker's peak resident set.
Exit status 3 when distributed is missing, 1 when a photo failed.
"""

import os
import sys
import time


def _worker_usage():
    import resource as r  # runs on the worker
    u = r.getrusage(r.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime, u.ru_maxrss / 1024.0


def _warm():
    import vardel  # noqa: F401  (loads the library in the worker)
    import vardel.dask  # noqa: F401
    return os.getpid()


def main(argv):
    if len(argv) != 7:
        print(__doc__, file=sys.stderr)
        return 2
    src, dst, workers, fmt, quality, report = argv[1:]
    try:
        from distributed import Client, LocalCluster
    except ImportError as err:
        print(f"dask_tree: distributed is missing: {err}", file=sys.stderr)
        return 3
    import vardel.dask

    with LocalCluster(n_workers=int(workers), threads_per_worker=1, processes=True,
                      dashboard_address=None, silence_logs=40) as cluster, \
            Client(cluster) as client:
        client.run(_warm)
        before = client.run(_worker_usage)
        start = time.perf_counter()
        summary = vardel.dask.convert_tree(client, src, dst, format=fmt, quality=int(quality),
                                           overwrite=True, progress=False)
        elapsed = time.perf_counter() - start
        after = client.run(_worker_usage)
    cpu = sum(after[w][0] - before[w][0] for w in after if w in before)
    peak = max(u[1] for u in after.values())
    with open(report, "w") as f:
        f.write(f"{elapsed:.6f} {cpu:.6f} {peak:.3f} {summary.converted}\n")
    if summary.failed:
        for path, message in summary.failed:
            print(f"dask_tree: {path}: {message}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
