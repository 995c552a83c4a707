"""No module of the package imports another that imports it back, at load time or inside a function."""

import ast
import importlib.util
from pathlib import Path

import tmatrix

PACKAGE = Path(tmatrix.__file__).resolve().parent


def source_modules():
    """Dotted name -> (source file, whether it is a package's __init__) for every .py module installed."""
    modules = {}
    for path in PACKAGE.rglob("*.py"):
        parts = list(path.relative_to(PACKAGE.parent).with_suffix("").parts)
        is_package = parts[-1] == "__init__"
        modules[".".join(parts[:-1] if is_package else parts)] = (path, is_package)
    return modules


def import_edges(modules):
    """Module -> the package's source modules its import statements name, wherever they stand."""
    edges = {}
    for name, (path, is_package) in modules.items():
        here = name.split(".") if is_package else name.split(".")[:-1]
        targets = set()
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.ImportFrom):
                base = here[:len(here) - node.level + 1] if node.level else []
                origin = ".".join(base + ([node.module] if node.module else []))
                for alias in node.names:
                    sub = f"{origin}.{alias.name}"
                    if sub in modules:
                        targets.add(sub)
                    elif _is_compiled(sub):
                        continue  # a compiled module (tmatrix._core) imports nothing of the package
                    elif origin in modules:
                        targets.add(origin)  # a name defined in the module itself (__version__)
            elif isinstance(node, ast.Import):
                targets.update(alias.name for alias in node.names if alias.name in modules)
        targets.discard(name)
        edges[name] = targets
    return edges


def _is_compiled(name):
    try:
        found = importlib.util.find_spec(name)
    except ModuleNotFoundError:
        return False
    return found is not None and found.origin is not None and not found.origin.endswith(".py")


def find_cycle(edges):
    """One cycle as a list of modules (the first repeated last), or None."""
    state = {}

    def visit(node, path):
        state[node] = "open"
        for target in sorted(edges[node]):
            if state.get(target) == "open":
                return path[path.index(target):] + [target]
            if target not in state:
                found = visit(target, path + [target])
                if found:
                    return found
        state[node] = "done"
        return None

    for start in sorted(edges):
        if start not in state:
            found = visit(start, [start])
            if found:
                return found
    return None


def test_the_package_has_no_import_cycle():
    cycle = find_cycle(import_edges(source_modules()))
    assert cycle is None, "import cycle: " + " -> ".join(cycle)


def test_the_check_sees_a_cycle_through_an_import_inside_a_function(tmp_path, monkeypatch):
    # compute's module importing the public stress module back (as it once did, inside a function).
    modules = source_modules()
    patched = tmp_path / "_compute.py"
    patched.write_text(modules["tmatrix._compute"][0].read_text(encoding="utf-8")
                       + "\n\ndef _late():\n    from .stress import fit_plug\n", encoding="utf-8")
    modules["tmatrix._compute"] = (patched, False)
    cycle = find_cycle(import_edges(modules))
    assert cycle is not None and {"tmatrix._compute", "tmatrix.stress"} <= set(cycle)

