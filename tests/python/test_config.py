"""MOEConfigV2 and EmbeddingConfigV2: defaults, conversions on assignment and
the generated signatures."""
import struct
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import _orvo_moe_C as orvo

# Fields in declared order: (name, kind, default).
MOE_FIELDS = [
    ("num_processes", "i32", 1),
    ("process_id", "i32", 0),
    ("gpu_id", "i32", 0),
    ("has_gate_proj", "bool", True),
    ("expert_num", "i32", 64),
    ("top_k", "i32", 8),
    ("hidden_size", "i32", 4096),
    ("intermediate_size", "i32", 7168),
    ("max_batch_size", "i32", 4096),
    ("max_num_seqs", "i32", 4),
    ("stride", "i32", 32),
    ("group_min_len", "i32", 10),
    ("group_max_len", "i32", 1024),
    ("groupN", "i32", 1),
    ("groupK", "i32", 1),
    ("swiglu_alpha", "f32", 1.7020000219345093),
    ("swiglu_limit", "f32", 0.0),
    ("activation_type", "i32", 0),
    ("use_gpu_prefill", "bool", True),
]
EMBEDDING_FIELDS = [
    ("num_processes", "i32", 1),
    ("process_id", "i32", 0),
    ("gpu_id", "i32", 0),
    ("num_embeddings", "i64", 0),
    ("embedding_dim", "i32", 256),
    ("max_batch_size", "i32", 4),
]
RECORDS = [(orvo.MOEConfigV2, MOE_FIELDS), (orvo.EmbeddingConfigV2, EMBEDDING_FIELDS)]

READ_TYPE = {"i32": int, "i64": int, "bool": bool, "f32": float}
WRITE_HINT = {
    "i32": "typing.SupportsInt | typing.SupportsIndex",
    "i64": "typing.SupportsInt | typing.SupportsIndex",
    "bool": "bool",
    "f32": "typing.SupportsFloat | typing.SupportsIndex",
}


def fields_of_kind(kind):
    return [(cls, fields, name) for cls, fields in RECORDS
            for name, k, _ in fields if k == kind]


class Index:  # __index__ only
    def __init__(self, v): self.v = v
    def __index__(self): return self.v


class IntOnly:  # __int__ only
    def __init__(self, v): self.v = v
    def __int__(self): return self.v


class FloatOnly:
    def __init__(self, v): self.v = v
    def __float__(self): return self.v


class FloatSub(float):
    pass


class Truth:
    def __init__(self, v): self.v = v
    def __bool__(self): return self.v


class LenOnly:
    def __len__(self): return 1


class TruthFails:
    def __bool__(self): raise ValueError("no truth")


ACCEPTED = [
    ("i32", True, 1), ("i32", False, 0), ("i32", -1, -1),
    ("i32", 2**31 - 1, 2**31 - 1), ("i32", -2**31, -2**31),
    ("i32", np.int64(5), 5), ("i32", np.uint8(200), 200), ("i32", Index(7), 7),
    ("i32", IntOnly(-7), -7), ("i32", Decimal("7.9"), 7), ("i32", Decimal("-7.9"), -7),
    ("i32", Fraction(-7, 2), -3),
    ("i64", 2**40, 2**40), ("i64", 2**63 - 1, 2**63 - 1), ("i64", -2**63, -2**63),
    ("i64", np.int64(-2**63), -2**63), ("i64", Index(2**40 + 1), 2**40 + 1),
    ("i64", True, 1),
    ("bool", True, True), ("bool", False, False), ("bool", None, False),
    ("bool", 0, False), ("bool", 0.0, False), ("bool", 2, True), ("bool", -0.5, True),
    ("bool", np.bool_(True), True), ("bool", np.bool_(False), False),
    ("bool", Truth(True), True), ("bool", Truth(False), False),
    ("f32", 7, 7.0), ("f32", True, 1.0), ("f32", 0.1, 0.10000000149011612),
    ("f32", 1.702, 1.7020000219345093), ("f32", 2**24 + 1, 16777216.0),
    ("f32", FloatSub(2.5), 2.5), ("f32", np.float64(0.1), 0.10000000149011612),
    ("f32", np.float32(3.25), 3.25), ("f32", FloatOnly(1.5), 1.5), ("f32", Index(3), 3.0),
    ("f32", -1e-3, float(np.float32(-1e-3))),
]

REJECTED = [
    ("i32", 2**31), ("i32", -2**31 - 1), ("i32", 8.0), ("i32", FloatSub(8.0)),
    ("i32", np.float64(8.0)), ("i32", np.int64(2**31)), ("i32", "8"), ("i32", b"8"),
    ("i32", None), ("i32", [8]), ("i32", object()),
    ("i64", 2**63), ("i64", -2**63 - 1), ("i64", 1.0e9), ("i64", np.uint64(2**63)),
    ("i64", "1"), ("i64", None),
    ("bool", "x"), ("bool", ""), ("bool", []), ("bool", ()), ("bool", {}),
    ("bool", LenOnly()), ("bool", TruthFails()), ("bool", object()),
    ("f32", "1.0"), ("f32", None), ("f32", 10**400), ("f32", object()), ("f32", [1.0]),
]


def case_id(case):
    return f"{case[0]}-{type(case[1]).__name__}-{case[1]!r}"[:60]


@pytest.mark.parametrize("cls,fields", RECORDS, ids=lambda x: getattr(x, "__name__", ""))
def test_defaults_types_and_field_order(cls, fields):
    obj = cls()
    for name, kind, default in fields:
        value = getattr(obj, name)
        assert type(value) is READ_TYPE[kind], name
        assert value == default, name
    # Exactly the fields, as read/write properties in declared order, and
    # nothing else of our own on the class.
    own = [k for k in vars(cls) if not k.startswith("__") and k != "_pybind11_conduit_v1_"]
    assert own == [name for name, _, _ in fields]
    assert all(vars(cls)[k].fset is not None for k in own)


def test_swiglu_alpha_default_is_nearest_single():
    bits = struct.unpack("<I", struct.pack("<f", orvo.MOEConfigV2().swiglu_alpha))[0]
    assert bits == 0x3FD9DB23


@pytest.mark.parametrize("kind,value,expected", ACCEPTED, ids=list(map(case_id, ACCEPTED)))
def test_accepted_assignment(kind, value, expected):
    for cls, fields, name in fields_of_kind(kind):
        obj = cls()
        setattr(obj, name, value)
        got = getattr(obj, name)
        assert type(got) is READ_TYPE[kind] and got == expected, (cls.__name__, name)
        # The write lands in this field only.
        for other, _, default in fields:
            if other != name:
                assert getattr(obj, other) == default, (cls.__name__, name, other)


@pytest.mark.parametrize("kind,value", REJECTED, ids=list(map(case_id, REJECTED)))
def test_rejected_assignment_keeps_value(kind, value):
    for cls, _, name in fields_of_kind(kind):
        obj = cls()
        before = getattr(obj, name)
        with pytest.raises(TypeError, match="incompatible function arguments") as err:
            setattr(obj, name, value)
        # The message lists the accepted signature.
        assert f"(self: _orvo_moe_C.{cls.__name__}, arg0: {WRITE_HINT[kind]}) -> None" in str(err.value)
        assert getattr(obj, name) == before


@pytest.mark.parametrize("cls,fields", RECORDS, ids=lambda x: getattr(x, "__name__", ""))
def test_generated_signatures(cls, fields):
    q = f"_orvo_moe_C.{cls.__name__}"
    assert cls.__init__.__doc__ == f"__init__(self: {q}) -> None\n"
    assert cls.__doc__ is None
    read_hint = {"i32": "int", "i64": "int", "bool": "bool", "f32": "float"}
    for name, kind, _ in fields:
        prop = vars(cls)[name]
        assert prop.fget.__doc__ == f"(self: {q}) -> {read_hint[kind]}\n", name
        assert prop.fset.__doc__ == f"(self: {q}, arg0: {WRITE_HINT[kind]}) -> None\n", name


@pytest.mark.parametrize("cls", [orvo.MOEConfigV2, orvo.EmbeddingConfigV2], ids=lambda c: c.__name__)
def test_no_other_surface(cls):
    obj = cls()
    for args, kwargs in [((1,), {}), ((), {"top_k": 8}), ((cls(),), {})]:
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            cls(*args, **kwargs)
    with pytest.raises(AttributeError):
        obj.topk = 8  # misspelt field: no dynamic attributes
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        del obj.gpu_id
    assert obj.gpu_id == 0


@pytest.mark.parametrize("cls,fields", RECORDS, ids=lambda x: getattr(x, "__name__", ""))
def test_python_subclass(cls, fields):
    class Sub(cls):
        pass

    obj = Sub()
    name, _, default = fields[-1]
    assert getattr(obj, name) == default
    setattr(obj, "gpu_id", 3)
    assert obj.gpu_id == 3 and isinstance(obj, cls)
