"""The ``tavrin`` command line: inspect, check, maintain, export and import a database.

Run ``tavrin --help`` (or ``python -m tavrin --help``) for the commands. Every failure ends in
one line on stderr, ``tavrin: error: ...``, and an exit code that tells its kind (see
``EXIT_CODES``).
"""
from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time
from typing import IO, Any, Callable, Iterable, Iterator, Sequence

import tavrin

EXIT_OK = 0
EXIT_DAMAGED = 1
EXIT_USAGE = 2
EXIT_NO_STORE = 3
EXIT_FAILED = 4
EXIT_INTERRUPTED = 130

EXIT_CODES = {
    EXIT_OK: "success",
    EXIT_DAMAGED: "verify found damage",
    EXIT_USAGE: "usage error (a bad option or argument, a file in an unknown format)",
    EXIT_NO_STORE: "the database does not exist or cannot be opened (damaged, locked by another process)",
    EXIT_FAILED: "any other failure (reading or writing a file, bad input data, a missing optional package)",
    EXIT_INTERRUPTED: "interrupted (Ctrl-C)",
}

BATCH_SIZE = 1000
PARQUET_HINT = 'Parquet needs pyarrow: pip install "tavrin[parquet]"'


class CliError(Exception):
    """A failure to report as one line, with the exit code of its kind."""

    def __init__(self, message: str, code: int = EXIT_FAILED):
        super().__init__(message)
        self.code = code


# --- Paths -----------------------------------------------------------------------------------


def main_file(path: str) -> str:
    """The main file of the store at base path `path`: the path itself when it ends in .kest,
    else path + ".kest" (a name that starts with a dot has no extension)."""
    name = os.path.basename(path)
    stem, ext = os.path.splitext(name)
    return path if ext == ".kest" and stem else path + ".kest"


def store_files(path: str) -> list[tuple[str, str]]:
    """(role, file) for every file a store at `path` can own, present or not."""
    return [
        ("main", main_file(path)),
        ("log", path + ".wal"),
        ("log epoch", path + ".wal.meta"),
        ("records snapshot", path + ".records"),
        ("vectors", path + ".vecs"),
        ("vector checksums", path + ".vecs.crc"),
        ("graph", path + ".segments"),
    ]


def require_store(path: str) -> None:
    if not os.path.exists(main_file(path)):
        raise CliError(f"no database at {path} (no file {main_file(path)})", EXIT_NO_STORE)


def open_store(path: str) -> tavrin.VectorDatabase:
    require_store(path)
    try:
        return tavrin.open(path)
    except (RuntimeError, ValueError) as e:
        raise CliError(f"cannot open {path}: {e}", EXIT_NO_STORE) from e


# --- Progress --------------------------------------------------------------------------------


class Progress:
    """A one-line progress bar on stderr, drawn only when stderr is a terminal and redrawn at
    most ten times a second. `total` may be None (a count without a bar)."""

    WIDTH = 30

    def __init__(self, label: str, total: float | None, unit: str = "records", stream: IO[str] | None = None):
        self.stream = stream if stream is not None else sys.stderr
        self.enabled = bool(getattr(self.stream, "isatty", lambda: False)())
        self.label, self.total, self.unit = label, total, unit
        self.done = 0.0
        self.shown_at = 0.0

    def advance(self, amount: float) -> None:
        self.done += amount
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self.shown_at >= 0.1:
            self.shown_at = now
            self.draw()

    def draw(self) -> None:
        if self.total:
            fraction = min(1.0, self.done / self.total)
            filled = int(fraction * self.WIDTH)
            bar = "#" * filled + "-" * (self.WIDTH - filled)
            text = f"{self.label} [{bar}] {fraction * 100:5.1f}%"
        else:
            text = f"{self.label} {int(self.done)} {self.unit}"
        self.stream.write("\r" + text)
        self.stream.flush()

    def finish(self) -> None:
        if self.enabled:
            self.draw()
            self.stream.write("\n")
            self.stream.flush()


# --- info ------------------------------------------------------------------------------------


def human_size(size: int) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if size < 1024 or unit == "GiB":
            return f"{size} B" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1024
    return f"{size} B"  # pragma: no cover


def command_info(args: argparse.Namespace) -> int:
    require_store(args.path)
    # The sizes as found: opening replays the log, and closing checkpoints what it replayed.
    files = []
    for role, name in store_files(args.path):
        if os.path.exists(name):
            files.append({"role": role, "path": name, "size": os.path.getsize(name)})
    db = open_store(args.path)
    try:
        info = db.info()
        schema = db.schema()
        summary = {
            "path": args.path,
            "records": len(db),
            "deleted": info.get("deleted_count", 0),
            "dimensions": db.dimensions,
            "metric": info.get("metric"),
            "log_records": info.get("wal_entries", 0),
            "collections": db.collections(),
            "edges": db.edge_count() if schema.get("graph") else 0,
            "schema": schema,
        }
    finally:
        db.close()
    summary["files"] = files
    if args.json:
        print(json.dumps(summary, indent=2, sort_keys=True))
        return EXIT_OK
    print(f"database     {args.path}")
    print(f"records      {summary['records']} ({summary['deleted']} deleted slots awaiting compaction)")
    print(f"dimensions   {summary['dimensions']}")
    print(f"metric       {summary['metric']}")
    print(f"log records  {summary['log_records']} (written since the last checkpoint)")
    if summary["collections"]:
        print(f"collections  {', '.join(summary['collections'])}")
    if summary["edges"]:
        print(f"edges        {summary['edges']}")
    print("schema       " + json.dumps(schema, sort_keys=True))
    print("files")
    for entry in files:
        print(f"  {entry['role']:<17} {human_size(entry['size']):>10}  {entry['path']}")
    return EXIT_OK


# --- verify ----------------------------------------------------------------------------------


def command_verify(args: argparse.Namespace) -> int:
    require_store(args.path)
    try:
        report = tavrin.verify(args.path)
    except FileNotFoundError as e:
        raise CliError(str(e), EXIT_NO_STORE) from e
    except RuntimeError as e:
        raise CliError(f"cannot verify {args.path}: {e}", EXIT_NO_STORE) from e
    if args.json:
        print(json.dumps(report, indent=2, sort_keys=True))
    else:
        for finding in report["findings"]:
            where = finding["file"]
            if finding["offset"] is not None:
                where += f" at offset {finding['offset']}"
            print(f"{finding['severity']}: {where}: {finding['problem']}")
        errors = sum(1 for f in report["findings"] if f["severity"] == "error")
        warnings = len(report["findings"]) - errors
        checked = len(report["files"])
        state = "damaged" if errors else "ok"
        print(
            f"{state}: {checked} files checked, {report['records']} records, {report['log_records']} log records, "
            f"{report['graph_nodes']} graph nodes, {len(report['collections'])} collections; "
            f"{errors} errors, {warnings} warnings"
        )
    return EXIT_OK if report["ok"] else EXIT_DAMAGED


# --- compact and recover ---------------------------------------------------------------------


def command_compact(args: argparse.Namespace) -> int:
    db = open_store(args.path)
    try:
        before = len(db)
        removed = db.compact()
        db.flush()
    finally:
        db.close()
    print(f"compacted {args.path}: {removed} deleted slots dropped, {before} records kept")
    return EXIT_OK


def command_recover(args: argparse.Namespace) -> int:
    require_store(args.path)
    try:
        result = tavrin.recover(args.path)
    except RuntimeError as e:
        raise CliError(f"cannot recover {args.path}: {e}", EXIT_NO_STORE) from e
    if result["damaged_log"] is None:
        print(f"{args.path}: the log is sound, nothing to recover ({result['kept']} log records)")
    else:
        print(
            f"recovered {args.path}: kept {result['kept']} log records, dropped {result['dropped']} "
            f"(from offset {result['offset']}); the damaged log is preserved at {result['damaged_log']}"
        )
    return EXIT_OK


# --- export ----------------------------------------------------------------------------------


def import_pyarrow() -> Any:
    try:
        import pyarrow
        import pyarrow.parquet  # noqa: F401
    except ImportError as e:
        raise CliError(PARQUET_HINT) from e
    return pyarrow


def vector_list(vector: Any) -> list[float] | None:
    if vector is None:
        return None
    return [float(x) for x in vector]


def export_row(record: dict) -> dict:
    return {"id": record["id"], "vector": vector_list(record.get("vector")), "metadata": record.get("metadata")}


def atomic_output(target: str) -> tuple[str, Callable[[bool], None]]:
    """A new temporary file beside `target`, and a function that, on success, renames it over
    the target (on failure, removes it): a failed export never leaves a partial file."""
    directory = os.path.dirname(os.path.abspath(target))
    fd, tmp = tempfile.mkstemp(prefix=".tavrin-export-", dir=directory)
    os.close(fd)
    # mkstemp makes the file private; the export gets the permissions any new file would.
    umask = os.umask(0)
    os.umask(umask)
    os.chmod(tmp, 0o666 & ~umask)

    def done(success: bool) -> None:
        if success:
            os.replace(tmp, target)
        else:
            os.unlink(tmp)

    return tmp, done


def write_jsonl(records: Iterable[dict], out: IO[str], progress: Progress) -> int:
    count = 0
    for record in records:
        out.write(json.dumps(export_row(record), ensure_ascii=False, allow_nan=False))
        out.write("\n")
        count += 1
        progress.advance(1)
    return count


def write_parquet(records: Iterable[dict], target: str, progress: Progress) -> int:
    pa = import_pyarrow()
    import pyarrow.parquet as pq

    schema = pa.schema(
        [("id", pa.string()), ("vector", pa.list_(pa.float32())), ("metadata", pa.string())]
    )
    count = 0
    with pq.ParquetWriter(target, schema) as writer:
        batch: list[dict] = []

        def flush() -> None:
            columns = {
                "id": [r["id"] for r in batch],
                "vector": [vector_list(r.get("vector")) for r in batch],
                # Metadata dicts differ from record to record: a JSON text column keeps them exactly.
                "metadata": [
                    None if r.get("metadata") is None else json.dumps(r["metadata"], ensure_ascii=False)
                    for r in batch
                ],
            }
            writer.write_table(pa.table(columns, schema=schema))
            batch.clear()

        for record in records:
            batch.append(record)
            count += 1
            progress.advance(1)
            if len(batch) >= BATCH_SIZE:
                flush()
        if batch:
            flush()
    return count


def command_export(args: argparse.Namespace) -> int:
    if args.format == "parquet":
        import_pyarrow()
        if not args.output:
            raise CliError("--format parquet needs --output FILE", EXIT_USAGE)
    db = open_store(args.path)
    try:
        progress = Progress(f"exporting {args.path}", len(db))
        if args.format == "jsonl" and not args.output:
            count = write_jsonl(db, sys.stdout, progress)
            sys.stdout.flush()
        else:
            tmp, done = atomic_output(args.output)
            success = False
            try:
                if args.format == "parquet":
                    count = write_parquet(db, tmp, progress)
                else:
                    with open(tmp, "w", encoding="utf-8") as out:
                        count = write_jsonl(db, out, progress)
                success = True
            finally:
                done(success)
        progress.finish()
    finally:
        db.close()
    if args.output:
        print(f"exported {count} records to {args.output}", file=sys.stderr)
    return EXIT_OK


# --- import ----------------------------------------------------------------------------------

# A batch of records read from an input: ids, vectors (one list or 1-D array each), metadata
# (dict or None each) and texts (str or None each).
Batch = tuple[list[str], list[Any], list[Any], list[Any]]


def detect_format(file: str, given: str | None) -> str:
    if given:
        return given
    lowered = file.lower()
    for suffix, name in ((".jsonl", "jsonl"), (".ndjson", "jsonl"), (".parquet", "parquet"), (".npy", "npy")):
        if lowered.endswith(suffix):
            return name
    raise CliError(f"cannot tell the format of {file} from its name: give --format jsonl|parquet|npy", EXIT_USAGE)


def parse_metadata(value: Any, where: str) -> dict | None:
    if value is None:
        return None
    if isinstance(value, str):
        try:
            value = json.loads(value)
        except ValueError as e:
            raise CliError(f"{where}: metadata is not JSON: {e}") from e
    if not isinstance(value, dict):
        raise CliError(f"{where}: metadata must be a JSON object, not {type(value).__name__}")
    return value


def read_jsonl(file: str, progress: Progress) -> Iterator[Batch]:
    ids: list[str] = []
    vectors: list[Any] = []
    metadatas: list[Any] = []
    texts: list[Any] = []
    with open(file, "rb") as handle:
        for number, line in enumerate(handle, start=1):
            progress.advance(len(line))
            if not line.strip():
                continue
            where = f"{file} line {number}"
            try:
                row = json.loads(line)
            except ValueError as e:
                raise CliError(f"{where}: not JSON: {e}") from e
            if not isinstance(row, dict):
                raise CliError(f"{where}: each line must be a JSON object with \"id\" and \"vector\"")
            record_id, vector = row.get("id"), row.get("vector")
            if not isinstance(record_id, str):
                raise CliError(f"{where}: \"id\" must be a string")
            if not isinstance(vector, list):
                raise CliError(f"{where}: \"vector\" must be a list of numbers")
            text = row.get("text")
            if text is not None and not isinstance(text, str):
                raise CliError(f"{where}: \"text\" must be a string")
            ids.append(record_id)
            vectors.append(vector)
            metadatas.append(parse_metadata(row.get("metadata"), where))
            texts.append(text)
            if len(ids) >= BATCH_SIZE:
                yield ids, vectors, metadatas, texts
                ids, vectors, metadatas, texts = [], [], [], []
    if ids:
        yield ids, vectors, metadatas, texts


def read_parquet(file: str, progress: Progress) -> Iterator[Batch]:
    import_pyarrow()
    import pyarrow.parquet as pq

    try:
        parquet = pq.ParquetFile(file)
    except Exception as e:  # pyarrow raises its own error types for a file that is not Parquet
        raise CliError(f"{file}: not a Parquet file: {e}") from e
    names = parquet.schema_arrow.names
    for column in ("id", "vector"):
        if column not in names:
            raise CliError(f"{file}: no column \"{column}\" (columns: {', '.join(names)})")
    columns = [c for c in ("id", "vector", "metadata", "text") if c in names]
    row = 0
    for batch in parquet.iter_batches(batch_size=BATCH_SIZE, columns=columns):
        data = batch.to_pydict()
        size = batch.num_rows
        ids = data["id"]
        for i, record_id in enumerate(ids):
            if not isinstance(record_id, str):
                raise CliError(f"{file} row {row + i}: \"id\" must be a string")
            if data["vector"][i] is None:
                raise CliError(f"{file} row {row + i}: \"vector\" is missing")
        given = data.get("metadata", [None] * size)
        metadatas = [parse_metadata(m, f"{file} row {row + i}") for i, m in enumerate(given)]
        texts = data.get("text", [None] * size)
        row += size
        progress.advance(size)
        yield ids, data["vector"], metadatas, texts


def read_ids(file: str) -> list[str]:
    with open(file, encoding="utf-8") as handle:
        return [line.rstrip("\r\n") for line in handle if line.rstrip("\r\n")]


def read_npy(file: str, ids_file: str | None, progress: Progress) -> Iterator[Batch]:
    import numpy as np

    if not ids_file:
        raise CliError("importing .npy vectors needs --ids FILE (one id per line, in row order)", EXIT_USAGE)
    try:
        # No pickles: an .npy file from elsewhere must not run code when it is loaded.
        vectors = np.load(file, mmap_mode="r", allow_pickle=False)
    except ValueError as e:
        raise CliError(f"{file}: not a numeric .npy array: {e}") from e
    if vectors.ndim != 2 or vectors.dtype.kind not in "fiu":
        raise CliError(f"{file}: expected a 2-D array of numbers, got shape {vectors.shape} of {vectors.dtype}")
    ids = read_ids(ids_file)
    progress.total = vectors.shape[0]
    if len(ids) != vectors.shape[0]:
        raise CliError(f"{ids_file} holds {len(ids)} ids for the {vectors.shape[0]} rows of {file}")
    for start in range(0, len(ids), BATCH_SIZE):
        chunk = np.ascontiguousarray(vectors[start : start + BATCH_SIZE], dtype=np.float32)
        progress.advance(chunk.shape[0])
        yield ids[start : start + BATCH_SIZE], chunk, [None] * chunk.shape[0], [None] * chunk.shape[0]


def input_batches(args: argparse.Namespace, kind: str, progress: Progress) -> Iterator[Batch]:
    if kind == "jsonl":
        return read_jsonl(args.file, progress)
    if kind == "parquet":
        return read_parquet(args.file, progress)
    return read_npy(args.file, args.ids, progress)


def progress_total(file: str, kind: str) -> tuple[float | None, str]:
    if kind == "jsonl":
        return float(os.path.getsize(file)), "bytes"
    if kind == "parquet":
        import pyarrow.parquet as pq

        return float(pq.ParquetFile(file).metadata.num_rows), "records"
    return None, "records"


def write_batch(db: tavrin.VectorDatabase, batch: Batch) -> int:
    import numpy as np

    ids, vectors, metadatas, texts = batch
    if any(text is not None for text in texts):
        items = []
        for record_id, vector, metadata, text in zip(ids, vectors, metadatas, texts):
            item: dict[str, Any] = {"id": record_id, "vector": vector}
            if metadata is not None:
                item["metadata"] = metadata
            if text is not None:
                item["text"] = text
            items.append(item)
        return db.set(items)
    if isinstance(vectors, np.ndarray):
        array = vectors
    else:
        lengths = {len(v) for v in vectors}
        if len(lengths) != 1:
            raise CliError(f"vectors of different lengths ({', '.join(map(str, sorted(lengths)))}) in one input")
        array = np.asarray(vectors, dtype=np.float32)
    return db.set(ids=ids, vectors=array, metadatas=metadatas)


def first_dimension(batch: Batch) -> int:
    vectors = batch[1]
    return int(vectors.shape[1]) if hasattr(vectors, "shape") else len(vectors[0])


def command_import(args: argparse.Namespace) -> int:
    kind = detect_format(args.file, args.format)
    if not os.path.isfile(args.file):
        raise CliError(f"no input file {args.file}")
    if kind == "parquet":
        import_pyarrow()
    total, unit = progress_total(args.file, kind)
    progress = Progress(f"importing {args.file}", total, unit)
    batches = input_batches(args, kind, progress)
    first = next(batches, None)
    if first is None:
        raise CliError(f"{args.file} holds no records")

    created = False
    if os.path.exists(main_file(args.path)):
        db = open_store(args.path)
        metric = db.info().get("metric")
        if args.metric and metric != args.metric:
            db.close()
            raise CliError(
                f"{args.path} uses the {metric} metric; --metric applies only to a new database", EXIT_USAGE
            )
    else:
        dimension = first_dimension(first)
        if dimension <= 0:
            raise CliError(f"{args.file}: the first vector is empty")
        try:
            db = tavrin.create(args.path, {"dense": {"dim": dimension}, "metric": args.metric or "l2"})
        except (RuntimeError, ValueError) as e:
            raise CliError(f"cannot create {args.path}: {e}", EXIT_NO_STORE) from e
        created = True
    written = 0
    try:
        written += write_batch(db, first)
        for batch in batches:
            written += write_batch(db, batch)
        db.flush()
        progress.finish()
    except (ValueError, TypeError, OverflowError) as e:
        raise CliError(f"cannot import {args.file}: {e}") from e
    finally:
        db.close()
    action = "created" if created else "updated"
    print(f"{action} {args.path}: imported {written} records from {args.file}", file=sys.stderr)
    return EXIT_OK


# --- Argument parsing ------------------------------------------------------------------------


class Parser(argparse.ArgumentParser):
    """argparse with usage errors as one line, `tavrin: error: ...`, and exit code 2."""

    def error(self, message: str) -> None:  # type: ignore[override]
        command = self.prog.split(" ", 1)[1] if " " in self.prog else ""
        hint = f"tavrin {command} --help" if command else "tavrin --help"
        raise CliError(f"{message} (see {hint})", EXIT_USAGE)


def package_version() -> str:
    try:
        from importlib.metadata import PackageNotFoundError, version
    except ImportError:  # pragma: no cover
        return "unknown"
    try:
        return version("tavrin")
    except PackageNotFoundError:
        return "unknown (not installed)"


def exit_code_help() -> str:
    lines = ["exit codes:"]
    lines += [f"  {code:<4} {meaning}" for code, meaning in EXIT_CODES.items()]
    return "\n".join(lines)


def build_parser() -> Parser:
    parser = Parser(
        prog="tavrin",
        description="Inspect, check, maintain, export and import a tavrin database. PATH is the "
        "database's base path as given to tavrin.open() or tavrin.create() (its main file is PATH.kest).",
        epilog=exit_code_help(),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"tavrin {package_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    commands.required = True

    def command(name: str, summary: str, description: str) -> Parser:
        return commands.add_parser(
            name,
            help=summary,
            description=description,
            epilog=exit_code_help(),
            formatter_class=argparse.RawDescriptionHelpFormatter,
        )

    info = command(
        "info",
        "schema, counts, files and sizes, log length",
        "Show a database's schema, record count, dimension and metric, the records logged since the last "
        "checkpoint, its collections and the size of each of its files. Opens the database as a program "
        "would (replaying its log), so it must not be open elsewhere.",
    )
    info.add_argument("path", metavar="PATH")
    info.add_argument("--json", action="store_true", help="print one JSON object")
    info.set_defaults(run=command_info)

    verify = command(
        "verify",
        "check every file for damage, read-only",
        "Read every file of a database (main file header, footer and manifest, every log record, the "
        "records snapshot, the vector file against its block checksums, the graph file against the vector "
        "file) and its collections, and print each problem with its file and offset. Writes nothing: the "
        "database is not opened, so nothing is replayed, repaired or checkpointed. Exits 1 when a problem is "
        "an error; warnings alone exit 0.",
    )
    verify.add_argument("path", metavar="PATH")
    verify.add_argument("--json", action="store_true", help="print the whole report as JSON")
    verify.set_defaults(run=command_verify)

    compact = command(
        "compact",
        "drop deleted records and rebuild the index",
        "Open the database, drop its deleted records, rebuild its graph and write a checkpoint, then close it.",
    )
    compact.add_argument("path", metavar="PATH")
    compact.set_defaults(run=command_compact)

    recover = command(
        "recover",
        "open past a write-ahead log damaged in the middle",
        "When opening fails because the write-ahead log is damaged in the middle, keep the records logged "
        "before the damage and drop the rest; the damaged log is first copied beside the database "
        "(PATH.wal.damaged-<time>). A sound log is left as it is.",
    )
    recover.add_argument("path", metavar="PATH")
    recover.set_defaults(run=command_recover)

    export = command(
        "export",
        "write ids, vectors and metadata as JSON Lines or Parquet",
        "Write every record (id, vector, metadata) of a database. JSON Lines: one object "
        '{"id", "vector", "metadata"} per line, to stdout unless --output is given. Parquet (needs pyarrow: '
        'pip install "tavrin[parquet]"): columns id (string), vector (list of float32) and metadata (JSON '
        "text). An output file is written under a temporary name and renamed when whole.",
    )
    export.add_argument("path", metavar="PATH")
    export.add_argument("--format", choices=["jsonl", "parquet"], default="jsonl", help="output format (default jsonl)")
    export.add_argument("--output", "-o", metavar="FILE", help="output file (required for parquet)")
    export.set_defaults(run=command_export)

    load = command(
        "import",
        "add records from JSON Lines, Parquet or .npy files",
        "Insert or replace records in a database, creating it when PATH holds none (its dimension taken from "
        "the first vector, its metric from --metric, default l2). Inputs: JSON Lines (one object per line "
        'with "id", "vector" and optionally "metadata" and "text"), Parquet (columns id, vector and '
        "optionally metadata as JSON text or a struct, and text), or a 2-D .npy array of vectors with --ids "
        "FILE naming one id per line in row order. The format comes from the file's extension "
        "(.jsonl/.ndjson, .parquet, .npy) unless --format is given.",
    )
    load.add_argument("path", metavar="PATH")
    load.add_argument("file", metavar="FILE")
    load.add_argument("--format", choices=["jsonl", "parquet", "npy"], help="input format (default: from FILE's name)")
    load.add_argument("--ids", metavar="FILE", help="for .npy input: a text file with one id per row")
    load.add_argument("--metric", choices=["l2", "cosine", "dot"], help="metric of a database this creates")
    load.set_defaults(run=command_import)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line with `argv` (default: sys.argv[1:]) and return its exit code."""
    try:
        args = build_parser().parse_args(argv)
        return args.run(args)
    except CliError as e:
        return fail(str(e), e.code)
    except KeyboardInterrupt:
        return fail("interrupted", EXIT_INTERRUPTED)
    except BrokenPipeError:
        # The reader of stdout went away (`tavrin export db | head`): nothing more can be shown.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return fail("output closed before the command finished", EXIT_FAILED)
    except tavrin.PanicException as e:
        return fail(f"internal error: {e}", EXIT_FAILED)
    except OSError as e:
        return fail(f"{e.filename + ': ' if e.filename else ''}{e.strerror or e}", EXIT_FAILED)
    except (RuntimeError, ValueError, TypeError, OverflowError, MemoryError) as e:
        return fail(str(e), EXIT_FAILED)


def fail(message: str, code: int) -> int:
    print(f"tavrin: error: {message}", file=sys.stderr)
    return code


if __name__ == "__main__":
    sys.exit(main())
