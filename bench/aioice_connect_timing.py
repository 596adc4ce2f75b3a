"""Times aioice against aioice on loopback host candidates: from the start of the checks to a
usable connection on both sides. Reads {"runs": N} as one JSON line and writes
{"type": "timings", "ms": [...]} with one duration per run."""

import asyncio
import json
import sys
import time

import aioice

# aioice leaves the loopback address out of its host addresses; the benchmark runs on it.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


async def one_run():
    a = aioice.Connection(ice_controlling=True, use_ipv6=False)
    b = aioice.Connection(ice_controlling=False, use_ipv6=False)
    await asyncio.gather(a.gather_candidates(), b.gather_candidates())
    for one, other in ((a, b), (b, a)):
        for candidate in other.local_candidates:
            await one.add_remote_candidate(candidate)
        await one.add_remote_candidate(None)
        one.remote_username = other.local_username
        one.remote_password = other.local_password
    started = time.perf_counter()
    await asyncio.gather(a.connect(), b.connect())
    took = (time.perf_counter() - started) * 1000
    await asyncio.gather(a.close(), b.close())
    return took


async def main():
    runs = json.loads(sys.stdin.readline())["runs"]
    timings = [await one_run() for _ in range(runs)]
    sys.stdout.write(json.dumps({"type": "timings", "ms": timings}) + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    asyncio.run(main())
