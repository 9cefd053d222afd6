"""Every public name is documented and described by the shipped type stubs."""

import ast
import inspect
import os
import pydoc

import velmor

STUB = os.path.join(os.path.dirname(velmor.__file__), "__init__.pyi")
CLASSES = [velmor.MdApi, velmor.Quote, velmor.QuoteIterator, velmor.Instrument,
           velmor.StateEvent, velmor.Error, velmor.ConnectError, velmor.ConnectTimeout,
           velmor.LoginRefused, velmor.SubscriptionRefused, velmor.Timeout]


def public(obj):
    return {n for n in dir(obj) if not n.startswith("_")}


def own_doc(obj, name):
    """The docstring of obj.name without the signature line pybind11 puts first."""
    doc = inspect.getdoc(getattr(obj, name)) or ""
    return "\n".join(l for l in doc.splitlines() if not l.startswith(name + "(")).strip()


def test_every_class_method_and_field_has_a_docstring():
    inherited = public(Exception) | public(tuple)
    missing = []
    for cls in CLASSES:
        if not (cls.__doc__ or "").strip():
            missing.append(cls.__name__)
        missing += ["%s.%s" % (cls.__name__, n) for n in sorted(public(cls) - inherited)
                    if not own_doc(cls, n) or own_doc(cls, n).startswith("Alias for field")]
    missing += [n for n in ("error_text", "library_version", "to_frame")
                if not own_doc(velmor, n)]
    assert missing == []
    text = pydoc.render_doc(velmor.MdApi, renderer=pydoc.plaintext)
    for part in ("Connects to a front", "structured array", "aconnect", "Releases the API"):
        assert part in text


def test_stubs_name_everything_public():
    with open(STUB) as f:
        tree = ast.parse(f.read())
    top, classes = set(), {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            top.add(node.name)
            classes[node.name] = {n.name if not isinstance(n, ast.AnnAssign) else n.target.id
                                  for n in node.body
                                  if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef,
                                                    ast.AnnAssign))}
        elif isinstance(node, ast.AnnAssign):
            top.add(node.target.id)
        elif isinstance(node, (ast.FunctionDef, ast.Assign)):
            top |= {node.name} if isinstance(node, ast.FunctionDef) else {
                t.id for t in node.targets}
    exported = {n for n in public(velmor) if not inspect.ismodule(getattr(velmor, n))}
    assert exported <= set(velmor.__all__)
    assert set(velmor.__all__) <= top
    for cls in (velmor.MdApi, velmor.Quote):
        assert public(cls) <= classes[cls.__name__], cls.__name__
