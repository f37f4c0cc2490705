"""tavrin / peer ratios: where a curve reaches the target recall, and the run's summary table."""
import math

from report import Table, ratio

TARGET_RECALL = 0.95


def qps_at_recall(points, target=TARGET_RECALL):
    """First sweep point reaching the target recall, with the throughput interpolated there.

    points: (ef, recall, qps, ...) in ascending ef. Between the last point below the target and the
    first one at or above it, log(qps) is interpolated linearly in recall. Returns
    (ef, qps) or None when no point reaches the target.
    """
    for i, (ef, r, q, *_) in enumerate(points):
        if r >= target:
            if i == 0 or r == points[i - 1][1]:
                return ef, q
            _, r0, q0, *_ = points[i - 1]
            t = (target - r0) / (r - r0)
            return ef, math.exp(math.log(q0) + t * (math.log(q) - math.log(q0)))
    return None


class Summary:
    """Every tavrin / peer ratio, oriented so the reader sees who is faster and by how much."""

    def __init__(self):
        self.table = Table("tavrin against each peer (all scenarios)",
                           ["scenario", "measure", "peer", "tavrin / peer", "tavrin is"],
                           text_columns=3)
        self.gaps = []

    def add(self, scenario, measure, peer, value, higher_is_better, gap=True,
            words=("faster", "slower")):
        """gap=False for tavrin against itself (batch vs loop, large vs small graph);
        words name tavrin being better or worse at this measure."""
        if value is None or not math.isfinite(value) or value <= 0:
            self.table.add(scenario, measure, peer, "n/a", "")
            return
        speed = value if higher_is_better else 1.0 / value
        verdict = f"{speed:.2f}x {words[0]}" if speed >= 1 else f"{1 / speed:.2f}x {words[1]}"
        self.table.add(scenario, measure, peer, ratio(value), verdict)
        if gap:
            self.gaps.append((math.log(speed), scenario, measure, peer, verdict))

    def largest_gaps(self, count=3):
        """The `count` largest leads and the `count` largest deficits of tavrin, as notes."""
        leads = sorted((g for g in self.gaps if g[0] > 0), reverse=True)[:count]
        trails = sorted(g for g in self.gaps if g[0] < 0)[:count]
        return ([f"largest lead: {v} on {m} ({s}, against {p})" for _, s, m, p, v in leads] +
                [f"largest deficit: {v} on {m} ({s}, against {p})" for _, s, m, p, v in trails])

    def by_peer(self):
        """One row per peer: the measures where tavrin leads it and where it trails it, largest
        first."""
        table = Table("Where tavrin leads and trails each peer",
                      ["peer", "tavrin leads on", "tavrin trails on"], text_columns=3)
        peers = list(dict.fromkeys(g[3] for g in self.gaps))
        for peer in peers:
            mine = sorted((g for g in self.gaps if g[3] == peer), key=lambda g: -abs(g[0]))
            cell = lambda gs: "; ".join(f"{m} ({s}): {v}" for _, s, m, _, v in gs) or "-"
            table.add(peer, cell([g for g in mine if g[0] >= 0]),
                      cell([g for g in mine if g[0] < 0]))
        return table

    def compare(self, tag, what, tavrin_value, peer, peer_value, higher_is_better,
                words=("faster", "slower")):
        """One tavrin / peer ratio (None when either side has no figure), noted and summed up."""
        r = tavrin_value / peer_value if tavrin_value and peer_value else None
        self.add(tag, what, peer, r, higher_is_better, words=words)
        return f"{what} tavrin / {peer}: {ratio(r)}"

    def ratio_line(self, tag, values, higher_is_better, what, words=("faster", "slower")):
        """Notes 'tavrin / peer' for each peer of `values` (library -> figure)."""
        if "tavrin" not in values:
            return []
        return [self.compare(tag, what, values["tavrin"], peer, v, higher_is_better, words)
                for peer, v in values.items() if peer != "tavrin"]

    def compare_at_target(self, tag, points, what):
        """tavrin / peer throughput where the answers are equally good.

        points: library -> (qps, recall, reached) from target_or_best; an exact method passes
        its own figures with reached = True. A side that never reaches the target recall is
        taken at its most accurate point, and the measure says so.
        """
        if "tavrin" not in points:
            return []
        t_qps, t_recall, t_reached = points["tavrin"]
        notes = []
        for peer, (p_qps, p_recall, p_reached) in points.items():
            if peer == "tavrin":
                continue
            measure = what
            if not t_reached:
                measure += f"; tavrin never reaches it, taken at its best {t_recall:.3f}"
            if not p_reached:
                measure += f"; {peer} never reaches it, taken at its best {p_recall:.3f}"
            notes.append(self.compare(tag, measure, t_qps, peer, p_qps, True))
        return notes


def target_or_best(curve):
    """(qps, recall, reached): at the target recall if the curve gets there, else at its most
    accurate point. curve: (ef, recall, qps, ...) in ascending ef."""
    at = qps_at_recall(curve)
    if at:
        return at[1], TARGET_RECALL, True
    _, best_recall, best_qps, *_ = max(curve, key=lambda p: p[1])
    return best_qps, best_recall, False
