"""Medians with their spread, and the BENCHROW lines scripts/bench collects."""
import json
import statistics


def stats(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values)}


def bench_row(row, unit, ours, peer_name, peer, ratio, goal, met):
    line = {"row": row, "unit": unit, "ours": round(ours["median"], 3), "ours_min": round(ours["min"], 3),
            "ours_max": round(ours["max"], 3), "peer_name": peer_name,
            "peer": round(peer["median"], 3) if peer else None, "peer_min": round(peer["min"], 3) if peer else None,
            "peer_max": round(peer["max"], 3) if peer else None,
            "ratio": round(ratio, 4) if ratio is not None else None, "goal": goal, "met": met}
    print("BENCHROW " + json.dumps(line, ensure_ascii=False), flush=True)
