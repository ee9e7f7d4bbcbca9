"""The systems compared, in table order."""

from .base import MARK_LEGEND, MARK_SCAN, NotAvailable, System  # noqa: F401
from .ducks_dex import DexSystem, FrozenDexSystem
from .duckdb_ import DuckdbSystem
from .littletable_ import LittletableSystem
from .pandas_ import PandasSystem
from .polars_ import PolarsSystem
from .sqlite import SqliteSystem
from .vantrel import VantrelSystem

ALL = [VantrelSystem, DexSystem, FrozenDexSystem, LittletableSystem,
       SqliteSystem, PandasSystem, PolarsSystem, DuckdbSystem]
BY_KEY = {cls.key: cls for cls in ALL}
OURS = VantrelSystem.key
