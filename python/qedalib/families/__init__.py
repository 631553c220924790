"""One module per function family; each defines the mixin class named in
its ``MIXIN`` attribute, and ``Board`` inherits every one of them. A new
family is a new module here: nothing else is edited.

A mixin's methods use ``self.handle`` (the library's board handle),
``self.info`` (the BoardInfo record) and ``self.name`` of BoardCore.
"""
import importlib
import pkgutil


def mixins():
    found = []
    owner = {}  # public name -> module, so two families cannot shadow each other
    for module in sorted(m.name for m in pkgutil.iter_modules(__path__)):
        mixin = getattr(importlib.import_module(f"{__name__}.{module}"), "MIXIN", None)
        if mixin is None:
            continue
        for name in vars(mixin):
            if name.startswith("_"):
                continue
            if name in owner:
                raise TypeError(f"qedalib.families.{module} and qedalib.families.{owner[name]} "
                                f"both define Board.{name}")
            owner[name] = module
        found.append(mixin)
    return found
