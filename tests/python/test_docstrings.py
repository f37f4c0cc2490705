"""Typed help: every public callable of the module says what it takes, returns and raises, and
the stub that IDEs read types every parameter and return value."""
import ast
import inspect
import os

import tavrin
from tavrin import cli

# Protocol methods a user reaches through syntax (len(db), `id in db`, with, for) count as API.
PROTOCOL = {"__len__", "__bool__", "__contains__", "__enter__", "__exit__", "__iter__", "__next__"}


def public_callables():
    db = tavrin.open(":memory:")
    try:
        owners = {
            "tavrin": tavrin,
            "VectorDatabase": tavrin.VectorDatabase,
            "VectorDatabase.VectorDatabaseIterator": type(iter(db)),
            "VectorDatabaseIdIterator": type(db.ids()),
        }
    finally:
        db.close()
    for owner_name, owner in owners.items():
        for name in dir(owner):
            if name.startswith("_") and name not in PROTOCOL:
                continue
            value = inspect.getattr_static(owner, name)
            if isinstance(value, type(tavrin)):
                continue  # a submodule, checked on its own
            if callable(value) or isinstance(value, property):
                yield f"{owner_name}.{name}", getattr(owner, name) if not isinstance(value, property) else value
    for name in ("main",):
        yield f"tavrin.cli.{name}", getattr(cli, name)


def doc_text(name, obj):
    """The docstring without the signature line nanobind puts first."""
    doc = inspect.getdoc(obj) or ""
    short = name.rsplit(".", 1)[-1]
    lines = doc.splitlines()
    if lines and lines[0].startswith(short + "("):
        lines = lines[1:]
    return "\n".join(lines).strip()


def test_every_public_callable_has_a_docstring():
    missing = [name for name, obj in public_callables() if not doc_text(name, obj)]
    assert missing == []


def test_module_functions_document_arguments_returns_and_errors():
    for function in (tavrin.open, tavrin.create, tavrin.verify, tavrin.recover):
        text = doc_text(function.__name__, function)
        for section in ("Returns:", "Raises:"):
            assert section in text, (function.__name__, section)


def test_the_stub_types_every_parameter_and_return():
    stub = os.path.join(os.path.dirname(tavrin.__file__), "__init__.pyi")
    if not os.path.exists(stub):
        import pytest

        pytest.skip("no stub beside the module")
    with open(stub, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    untyped = []
    for node in ast.walk(tree):
        if isinstance(node, ast.FunctionDef):
            arguments = node.args.posonlyargs + node.args.args + node.args.kwonlyargs
            if node.returns is None:
                untyped.append(f"{node.name} -> ?")
            untyped += [f"{node.name}({a.arg})" for a in arguments if a.arg != "self" and a.annotation is None]
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            # Every import names a real module: a dotted type in a signature must not turn into
            # an import of a class.
            for alias in node.names:
                module = node.module if isinstance(node, ast.ImportFrom) else alias.name
                assert module.split(".")[0] in {"collections", "os", "numpy", "typing", "types"}, module
    assert untyped == []


def test_every_binding_documents_its_parameters_returns_and_errors():
    # A binding's docstring opens with its signature line; the sections below it must match
    # that signature: each parameter listed under Args: (and no name that is not one), a
    # Returns: section unless it returns None, and a Raises: section unless it cannot fail.
    cannot_fail = {
        "VectorDatabase.__enter__",
        "VectorDatabaseIdIterator.__iter__",
        "VectorDatabase.VectorDatabaseIterator.__iter__",
    }
    problems = []
    for name, obj in public_callables():
        if isinstance(obj, (type, property)):
            continue
        lines = (inspect.getdoc(obj) or "").splitlines()
        short = name.rsplit(".", 1)[-1]
        if not lines or not lines[0].startswith(short + "("):
            continue  # not a binding (tavrin.cli.main is plain Python)
        function = ast.parse(f"def {lines[0]}: pass").body[0]
        parameters = {a.arg for a in function.args.posonlyargs + function.args.args + function.args.kwonlyargs}
        parameters.discard("self")
        sections, current = {}, None
        for line in lines[1:]:
            if line and not line.startswith(" ") and line.endswith(":"):
                current = sections.setdefault(line[:-1], [])
            elif current is not None and line.startswith("    ") and not line.startswith("     "):
                current.append(line.strip().split(":", 1)[0])
        documented = {p.strip() for entry in sections.get("Args", []) for p in entry.split(",")}
        if documented != parameters:
            problems.append(f"{name}: Args {sorted(documented)} != parameters {sorted(parameters)}")
        returns_none = isinstance(function.returns, ast.Constant) and function.returns.value is None
        if not returns_none and "Returns" not in sections:
            problems.append(f"{name}: no Returns:")
        if name not in cannot_fail and "Raises" not in sections:
            problems.append(f"{name}: no Raises:")
    assert problems == []
