"""Result tables (printed as text, written as Markdown), machine facts and plots."""
import os
import platform
import subprocess
import sys
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS_DIR = os.path.join(ROOT, "docs")


def package_root(module):
    """The directory that holds the imported `tavrin` package (a build tree or site-packages):
    the package is a directory whose __init__ is the extension module."""
    return os.path.dirname(os.path.dirname(os.path.abspath(module.__file__)))


def rerun_command(script, args=None):
    """The command line that reruns `script` (relative to the checkout) with `args` (default:
    this process's arguments) against the tavrin this process imported."""
    args = sys.argv[1:] if args is None else args
    command = f"python {script}" + (" " + " ".join(args) if args else "")
    if "tavrin" not in sys.modules:
        return command
    return f"PYTHONPATH={os.path.relpath(package_root(sys.modules['tavrin']), ROOT)} {command}"


@dataclass
class Table:
    title: str
    headers: list
    rows: list = field(default_factory=list)
    notes: list = field(default_factory=list)
    text_columns: int = 1  # leading columns of text, aligned left; the rest are figures

    def add(self, *cells):
        self.rows.append([str(c) for c in cells])

    def text(self):
        widths = [max(len(h), *(len(r[i]) for r in self.rows)) if self.rows else len(h)
                  for i, h in enumerate(self.headers)]
        line = lambda cells: "  ".join(c.ljust(w) if i < self.text_columns else c.rjust(w)
                                       for i, (c, w) in enumerate(zip(cells, widths)))
        out = [f"== {self.title}", line(self.headers), line(["-" * w for w in widths])]
        out += [line(r) for r in self.rows]
        out += [f"   {n}" for n in self.notes]
        return "\n".join(out)

    def markdown(self):
        out = [f"### {self.title}", "", "| " + " | ".join(self.headers) + " |",
               "|" + "|".join(["---"] * self.text_columns +
                              ["---:"] * (len(self.headers) - self.text_columns)) + "|"]
        out += ["| " + " | ".join(r) + " |" for r in self.rows]
        if self.notes:
            out += [""] + [f"- {n}" for n in self.notes]
        return "\n".join(out)


def seconds(s):
    return f"{s:.2f} s"


def micros(s):
    return f"{s * 1e6:,.1f} µs"


def rate(x):
    return f"{x:,.0f}"


def ratio(x):
    if x is None:
        return "n/a"
    return f"{x:.2f}x" if x >= 0.1 else f"{x:.3f}x"


def frac(x):
    return f"{x:.4f}"


def machine():
    """Facts about the machine and software, as (label, value) pairs."""
    model = cores = "unknown"
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
            key, _, value = line.partition(":")
            if key.strip() == "Model name":
                model = value.strip()
    except OSError:
        pass
    cores = str(os.cpu_count())
    ram = "unknown"
    try:
        with open("/proc/meminfo") as f:
            kib = int(f.readline().split()[1])
        ram = f"{kib / 2**20:.1f} GiB"
    except (OSError, ValueError, IndexError):
        pass
    return [("CPU", model), ("Logical cores", cores), ("RAM", ram),
            ("OS", f"{platform.system()} {platform.release()}"),
            ("Python", platform.python_version())]


def _pyplot():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def plot_recall_qps(curves, title, path, db_curves=None):
    """curves: library -> [(ef, recall, qps, ...)] measured in process; db_curves: database ->
    the same, measured on disk in a process of its own (dashed)."""
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(7.5, 5))
    for name, points in curves.items():
        ax.plot([p[1] for p in points], [p[2] for p in points], marker="o", ms=3, label=name,
                lw=2 if name == "tavrin" else 1.2)
    for name, points in (db_curves or {}).items():
        marker = "s" if len(points) > 1 else "D"
        ax.plot([p[1] for p in points], [p[2] for p in points], marker=marker, ms=5, ls="--",
                label=f"{name} (database on disk)", lw=2 if name == "tavrin" else 1.2)
    ax.set_yscale("log")
    ax.set_xlabel("recall@10")
    ax.set_ylabel("queries per second (one query per call, log scale)")
    ax.set_title(f"Recall vs throughput, {title}")
    ax.axvline(0.95, color="grey", lw=0.8, ls="--")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def _barh(ax, values, fmt):
    """Horizontal bars, first label on top, tavrin's bars (labels starting with it) marked."""
    labels = list(values)[::-1]
    colors = ["#cc6677" if k.startswith("tavrin") else "#4477aa" for k in labels]
    bars = ax.barh(labels, [values[k] for k in labels], color=colors)
    ax.bar_label(bars, fmt=fmt, padding=3, fontsize=8)
    ax.set_xlim(0, max(values.values()) * 1.25)


def plot_build_times(times, title, path):
    """times: label -> seconds."""
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(7, 0.5 * len(times) + 1.2))
    _barh(ax, times, "%.1f s")
    ax.set_xlabel("bulk load time (s)")
    ax.set_title(f"Index build time, {title}, 2 threads")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def plot_bars(panels, title, path):
    """panels: caption -> {label: value}; one bar chart per non-empty panel."""
    panels = {k: v for k, v in panels.items() if v}
    if not panels:
        return
    plt = _pyplot()
    cols = 2
    rows = (len(panels) + cols - 1) // cols
    height = max(len(v) for v in panels.values()) * 0.35 + 1.0
    fig, axes = plt.subplots(rows, cols, figsize=(11, rows * height + 0.6), squeeze=False)
    for ax, (caption, values) in zip(axes.flat, panels.items()):
        _barh(ax, values, "{:,.0f}" if max(values.values()) >= 10 else "{:.1f}")
        ax.set_title(caption, fontsize=10)
        ax.tick_params(labelsize=8)
    for ax in list(axes.flat)[len(panels):]:
        ax.axis("off")
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def write_markdown(path, command, facts, settings, scenarios, sections, summary, by_peer,
                   images):
    """scenarios: name -> what it measures; sections: list of (heading, list of Table);
    images: list of (caption, path)."""
    out = ["# Benchmarks", "",
           f"Generated by `{command}`; rerun it to refresh this page (`make bench`, with "
           "`BENCH_ARGS=--full` for the 768-dimension, 1,000,000-vector and qdrant runs). Every "
           "figure below comes from one run that measured tavrin and its peers one after "
           "another on the same data (the index libraries in one process, each database in "
           "processes of its own), so the ratios hold better than the absolute numbers on a "
           "shared machine.", "",
           "## Machine and settings", "", "| | |", "|---|---|"]
    out += [f"| {k} | {v} |" for k, v in facts + settings]
    out += ["", "## Scenarios", ""] + [f"- **{k}**: {v}" for k, v in scenarios.items()]
    out += ["", "Ratios are tavrin / peer of the quantity named: below 1 for a time means "
            "tavrin is faster, below 1 for a throughput means it is slower. The summary turns "
            "each into plain words."]
    out += ["", "## Summary", "", by_peer.markdown(), "", summary.markdown(), ""]
    for heading, tables in sections:
        out += [f"## {heading}", ""]
        for t in tables:
            out += [t.markdown(), ""]
    if images:
        out += ["## Plots", ""]
        for caption, img in images:
            out += [f"![{caption}]({os.path.relpath(img, os.path.dirname(path))})", ""]
    with open(path, "w") as f:
        f.write("\n".join(out).rstrip() + "\n")
