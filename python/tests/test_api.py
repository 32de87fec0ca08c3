"""Every public name has a docstring and a declaration in the type stubs."""

import ast
import inspect
import os

import mirel


def stub_names():
    path = os.path.join(os.path.dirname(mirel.__file__), "__init__.pyi")
    with open(path, encoding="utf-8") as file:
        tree = ast.parse(file.read())
    names = {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names[node.name] = {
                member.name for member in node.body if isinstance(member, ast.FunctionDef)
            } | {
                member.target.id for member in node.body if isinstance(member, ast.AnnAssign)
            } | {
                target.id
                for member in node.body if isinstance(member, ast.Assign)
                for target in member.targets
            }
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = set()
    return names


def public_members(value):
    return {
        name for name, member in vars(value).items()
        if not name.startswith("_") and name not in ("name", "value")
    }


def test_every_public_name_is_documented_and_declared():
    stubs = stub_names()
    for name in mirel.__all__:
        value = getattr(mirel, name)
        assert name in stubs, name
        if inspect.isclass(value) or callable(value):
            assert value.__doc__ and value.__doc__.strip(), name
        if inspect.isclass(value) and not issubclass(value, Exception):
            for member in public_members(value):
                assert member in stubs[name], f"{name}.{member}"
                doc = getattr(value, member).__doc__
                if not isinstance(getattr(value, member), (type(mirel.MemoryPlacement.Low),)):
                    assert doc and doc.strip(), f"{name}.{member}"
