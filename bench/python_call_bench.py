"""The calls of bench/service_call_bench.cpp, made from Python through the
vorlane module. Prints one line per figure: "figure <name> <value> <unit>".

    python3 bench/python_call_bench.py --cdp-url URL --marketplace-url URL [--runs N]
"""

import argparse
import statistics
import time

from vorlane.amazon_rufus.services.browser import BrowserAttachService


def median_us(runs, call):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append((time.perf_counter() - start) * 1e6)
    return statistics.median(times)


def figure(name, value, unit):
    print(f"figure {name} {value:.3f} {unit}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cdp-url", required=True)
    parser.add_argument("--marketplace-url", required=True)
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    service = BrowserAttachService()
    # Port 1: no owned profile there, and never the default port's.
    figure("py_clear_owned_profile_absent_us",
           median_us(args.runs * 50, lambda: service.clear_owned_profile(cdp_url="http://127.0.0.1:1")), "us")

    def storage():
        service.capture_storage_state(marketplace_url=args.marketplace_url, cdp_url=args.cdp_url)

    storage()  # warms the page cache
    figure("py_capture_storage_state_us", median_us(args.runs, storage), "us")


if __name__ == "__main__":
    main()
