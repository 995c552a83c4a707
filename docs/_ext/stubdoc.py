"""Documents compiled modules from their type stubs.

pybind11 gives a compiled function a one-line docstring and C++ argument
types; the stubs (``.pyi``) installed with the package hold the Python
signature and the numpydoc docstring with units. For every object of a module
named in ``stubdoc_stubs`` (module name -> stub file) this extension gives
autodoc the stub's signature and docstring instead. It runs before numpydoc,
which then renders the stub's sections.
"""

import ast
from pathlib import Path


def _read_stub(path):
    tree = ast.parse(Path(path).read_text(encoding="utf-8"))
    entries = {}
    module_doc = ast.get_docstring(tree)
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            signature = f"({ast.unparse(node.args)})"
            returns = ast.unparse(node.returns) if node.returns is not None else ""
            entries[node.name] = (signature, returns, ast.get_docstring(node) or "")
    return module_doc, entries


def _setup_stubs(app, config):
    app.env_stubs = {module: _read_stub(path) for module, path in config.stubdoc_stubs.items()}


def _lookup(app, name):
    module, _, attribute = name.rpartition(".")
    stubs = getattr(app, "env_stubs", {})
    if name in stubs:
        return "module", stubs[name][0]
    if module in stubs and attribute in stubs[module][1]:
        return "function", stubs[module][1][attribute]
    return None, None


def _docstring(app, what, name, obj, options, lines):
    kind, entry = _lookup(app, name)
    if kind == "module" and entry:
        lines[:] = entry.splitlines() + [""]
    elif kind == "function":
        lines[:] = entry[2].splitlines() + [""]


def _signature(app, what, name, obj, options, signature, return_annotation):
    kind, entry = _lookup(app, name)
    if kind == "function":
        return entry[0], entry[1]
    return None


def setup(app):
    app.add_config_value("stubdoc_stubs", {}, "env")
    app.connect("config-inited", _setup_stubs)
    # Before numpydoc (priority 500), so that it renders the stub's docstring.
    app.connect("autodoc-process-docstring", _docstring, priority=100)
    app.connect("autodoc-process-signature", _signature, priority=100)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
