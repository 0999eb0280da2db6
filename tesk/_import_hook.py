"""Run a function right after a module is first imported.

tesk registers its transformers quantizer this way: importing transformers'
quantizer registry costs seconds, which `import tesk` should not pay unless
transformers is in use.
"""
import importlib.abc
import importlib.util
import sys
import warnings


class _AfterImport(importlib.abc.MetaPathFinder):
    def __init__(self, name, callback):
        self.name, self.callback = name, callback

    def find_spec(self, fullname, path, target=None):
        if fullname != self.name:
            return None
        sys.meta_path.remove(self)  # once, and so that the real finder answers
        found = importlib.util.find_spec(fullname)
        if found is None or found.loader is None:
            return found
        exec_module = found.loader.exec_module

        def exec_then_call(module):
            exec_module(module)
            try:
                self.callback(module)
            except Exception as e:  # the module itself imported fine: keep it usable
                warnings.warn(f"after importing {fullname}: {type(e).__name__}: {e}", RuntimeWarning)

        found.loader.exec_module = exec_then_call  # this module's own loader object
        return found


def call_after_import(name, callback):
    """callback(module) once `name` is imported: now if it already is, else right
    after its first import."""
    if name in sys.modules:
        callback(sys.modules[name])
    else:
        sys.meta_path.insert(0, _AfterImport(name, callback))
