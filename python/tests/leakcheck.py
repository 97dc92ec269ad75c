"""Shows that a call leaves nothing behind: neither Python objects (counted
as the interpreter's allocated memory blocks, which every leaked reference
keeps) nor native memory (the process's resident size)."""

import gc
import sys


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def run(call, rounds):
    for _ in range(rounds):
        try:
            call()
        except BaseException:  # the failure paths are part of what is measured
            pass


def growth(call, rounds=20_000, warmup=2_000):
    """The growth of allocated blocks and of resident bytes over `rounds`
    calls, after `warmup` calls have filled every cache."""
    run(call, warmup)
    gc.collect()
    blocks, rss = sys.getallocatedblocks(), resident_bytes()
    run(call, rounds)
    gc.collect()
    return sys.getallocatedblocks() - blocks, resident_bytes() - rss


def assert_no_leak(call, rounds=20_000, max_blocks=200, max_rss=2 << 20):
    """A leak of one object a call, or of a hundred bytes of native memory a
    call, is far past these bounds; a few cache entries and allocator noise
    are not."""
    blocks, rss = growth(call, rounds)
    assert blocks <= max_blocks, f"{blocks} Python memory blocks more after {rounds} calls"
    assert rss <= max_rss, f"{rss} bytes more resident after {rounds} calls"
