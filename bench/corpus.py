"""A real text corpus that is on disk offline: the paragraphs of the Python 3.11 documentation.

Debian's `python3.11-doc` package installs the documentation as HTML under
/usr/share/doc/python3.11/html. Every paragraph, definition term, table cell and code block in a
page's main body becomes a passage; passages longer than MAX_CHARS are cut at sentence (or, for
code, line) boundaries, so every passage fits the embedding model's window and the corpus holds
enough of them. Pages that only list other pages (indexes, tables of contents, search) are left
out, and repeated texts are kept once. The walk is sorted, so the same package version always
gives the same passages in the same order.
"""
import html.parser
import os
import re
import shutil
import subprocess

DOC_PACKAGE = "python3.11-doc"
HTML_ROOT = "/usr/share/doc/python3.11/html"
MIN_CHARS = 40
MAX_CHARS = 300
SKIPPED_PAGES = ("genindex", "py-modindex", "search", "contents")
BLOCKS = ("p", "dt", "li", "pre", "td", "th")


class _MainText(html.parser.HTMLParser):
    """Text of the block elements inside the page's main body, innermost block first."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.blocks = []   # (tag, text)
        self._open = []    # [tag, pieces] of the blocks being read
        self._main = 0     # div depth inside <div role="main">, 0 outside it
        self._hidden = 0   # depth inside <script> or <style>

    def handle_starttag(self, tag, attrs):
        if self._main:
            self._main += tag == "div"
        elif tag == "div" and dict(attrs).get("role") == "main":
            self._main = 1
        if tag in ("script", "style"):
            self._hidden += 1
        if self._main and tag in BLOCKS:
            self._open.append([tag, []])

    def handle_endtag(self, tag):
        if tag in ("script", "style"):
            self._hidden -= 1
        if self._main and tag == "div":
            self._main -= 1
        if self._open and tag == self._open[-1][0]:
            tag, pieces = self._open.pop()
            text = "".join(pieces)
            self.blocks.append((tag, text.strip("\n") if tag == "pre" else " ".join(text.split())))

    def handle_data(self, data):
        if self._open and not self._hidden:
            self._open[-1][1].append(data)


def _pieces(tag, text):
    """A block cut into passages of at most MAX_CHARS (a single longer sentence stays whole)."""
    if len(text) <= MAX_CHARS:
        return [text]
    units = text.split("\n") if tag == "pre" else re.split(r"(?<=[.!?])\s+", text)
    joiner = "\n" if tag == "pre" else " "
    out, current = [], ""
    for unit in units:
        if current and len(current) + 1 + len(unit) > MAX_CHARS:
            out.append(current)
            current = unit
        else:
            current = f"{current}{joiner}{unit}" if current else unit
    if current:
        out.append(current)
    return out


def ensure_installed():
    """Install the documentation package through apt when its HTML is missing."""
    if os.path.isdir(HTML_ROOT):
        return
    if shutil.which("apt-get") is None:
        raise RuntimeError(f"{HTML_ROOT} is missing and there is no apt-get to install "
                           f"{DOC_PACKAGE}")
    print(f"installing {DOC_PACKAGE} (the corpus of the real-embedding benchmark) ...",
          flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "install", "-y", "-q", DOC_PACKAGE], check=True, env=env,
                   stdout=subprocess.DEVNULL)


def package_version():
    out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", DOC_PACKAGE],
                         capture_output=True, text=True)
    return out.stdout.strip() or "unknown"


def passages(root=HTML_ROOT):
    """Every distinct passage of at least MIN_CHARS characters, in a fixed order."""
    seen, out = set(), []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(".html") or name.startswith(SKIPPED_PAGES):
                continue
            parser = _MainText()
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                parser.feed(f.read())
            for tag, text in parser.blocks:
                for piece in _pieces(tag, text):
                    if len(piece) >= MIN_CHARS and piece not in seen:
                        seen.add(piece)
                        out.append(piece)
    return out


if __name__ == "__main__":
    ensure_installed()
    texts = passages()
    lengths = sorted(len(t) for t in texts)
    print(f"{len(texts):,} passages from {DOC_PACKAGE} {package_version()}; "
          f"median {lengths[len(lengths) // 2]} characters, longest {lengths[-1]}")
