"""OrvoEmbedding: the CPU gather against numpy, invalid ids, the refusal before
any worker pool exists, refused input that writes or queues nothing, the cfg
copy and the Python surface. The queued gather itself runs only against the
runtime stand-in of the C++ tests (no GPU here)."""

import gc

import numpy as np
import pytest

import _orvo_moe_C as C
from orvo_reference.layers import Layer

INT = "typing.SupportsInt | typing.SupportsIndex"
SIGNATURES = {
    "__init__": f"cfg: _orvo_moe_C.EmbeddingConfigV2, table: {INT}",
    "register_numa_weights": "",
    "unregister_numa_weights": "",
    "decode": f"stream: {INT}, qlen: {INT}, ids_gpu: {INT}, output_gpu: {INT}",
    "prefill": f"qlen: {INT}, ids_cpu: {INT}, output_cpu: {INT}",
}
MARK = np.uint16(0xABCD)  # an output element no gather wrote


@pytest.fixture(scope="module")
def pool():
    """A small layer: the table runs its gathers on the pool the layer starts."""
    layer = Layer.random("bf16", "bf16", np.random.default_rng(5),
                         expert_num=2, top_k=1, hidden_size=32, intermediate_size=32)
    yield layer
    del layer
    gc.collect()


def config(rows, dim, **fields):
    cfg = C.EmbeddingConfigV2()
    cfg.num_embeddings, cfg.embedding_dim = rows, dim
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


def random_table(rows, dim, seed=0):
    # Arbitrary bf16 bit patterns, NaN codes included: the gather copies bytes.
    return np.random.default_rng(seed).integers(0, 1 << 16, (rows, dim), dtype=np.uint16)


def gather(emb, ids, dim):
    ids = np.ascontiguousarray(ids, dtype=np.int32)
    out = np.full((len(ids), dim), MARK, np.uint16)
    emb.prefill(len(ids), ids.ctypes.data, out.ctypes.data)
    return out


def reference(table, ids, dim):
    ids = np.asarray(ids, dtype=np.int64)
    out = np.full((len(ids), dim), MARK, np.uint16)
    valid = (ids >= 0) & (ids < len(table))
    out[valid] = table[ids[valid]]
    return out


@pytest.mark.parametrize("rows, dim", [(1, 8), (13, 40), (64, 256), (0, 16)])
def test_prefill_gathers_rows_and_skips_invalid_ids(pool, rows, dim):
    table = random_table(rows, dim, seed=rows)
    emb = C.OrvoEmbedding(config(rows, dim), table.ctypes.data)
    ids = list(range(rows - 1, -1, -1)) + [-1, rows, -2**31, 2**31 - 1]
    if rows:
        ids += [0, rows - 1, 0]
    np.testing.assert_array_equal(gather(emb, ids, dim), reference(table, ids, dim))
    # The table holds its own copy: later changes of the source do not show.
    before = table.copy()
    table ^= 0x5555
    np.testing.assert_array_equal(gather(emb, ids, dim), reference(before, ids, dim))


def test_qlen_zero_writes_nothing(pool):
    table = random_table(4, 8)
    emb = C.OrvoEmbedding(config(4, 8), table.ctypes.data)
    out = np.full((1, 8), MARK, np.uint16)
    ids = np.zeros(1, np.int32)
    assert emb.prefill(0, ids.ctypes.data, out.ctypes.data) is None
    emb.prefill(qlen=0, ids_cpu=0, output_cpu=0)
    assert np.all(out == MARK)


def test_prefill_before_any_layer_raises_then_serves(run_python):
    out = run_python("""
        import numpy as np, _orvo_moe_C as C
        table = np.arange(24, dtype=np.uint16).reshape(6, 4)
        cfg = C.EmbeddingConfigV2()
        cfg.num_embeddings, cfg.embedding_dim = 6, 4
        emb = C.OrvoEmbedding(cfg, table.ctypes.data)
        ids = np.array([5, 1], np.int32)
        out = np.full((2, 4), 7, np.uint16)
        for call in (lambda: emb.prefill(2, ids.ctypes.data, out.ctypes.data),
                     lambda: emb.decode(0, 2, ids.ctypes.data, out.ctypes.data)):
            try:
                call()
                print("served without a pool")
            except RuntimeError as e:
                print("refused:", "no worker pool" in str(e), bool(np.all(out == 7)))
        mcfg = C.MOEConfigV2()
        mcfg.use_gpu_prefill = False
        mcfg.expert_num, mcfg.top_k, mcfg.hidden_size, mcfg.intermediate_size = 2, 1, 32, 32
        w13 = np.zeros((2, 64, 32), np.uint16)
        w2 = np.zeros((2, 32, 32), np.uint16)
        layer = C.MOE_BF16(mcfg, w13.ctypes.data, w2.ctypes.data)
        emb.prefill(2, ids.ctypes.data, out.ctypes.data)
        print("served:", bool(np.array_equal(out, table[[5, 1]])))
    """)
    # The pool's start-up lines come between the two answers.
    lines = out.splitlines()
    assert lines[:2] == ["refused: True True"] * 2 and lines[-1] == "served: True"


def test_bad_input_raises_and_writes_nothing(pool):
    table = random_table(5, 8)
    for rows, dim, address, name in [(-1, 8, table.ctypes.data, "num_embeddings"),
                                      (5, 0, table.ctypes.data, "embedding_dim"),
                                      (5, -8, table.ctypes.data, "embedding_dim"),
                                      (5, 8, 0, "table"),
                                      (2**62, 8, table.ctypes.data, "num_embeddings")]:
        with pytest.raises(ValueError, match=name):
            C.OrvoEmbedding(config(rows, dim), address)
    emb = C.OrvoEmbedding(config(5, 8), table.ctypes.data)
    ids = np.array([1, 2], np.int32)
    out = np.full((2, 8), MARK, np.uint16)
    for qlen, ids_addr, out_addr, name in [(-1, ids.ctypes.data, out.ctypes.data, "qlen"),
                                           (2, 0, out.ctypes.data, "ids"),
                                           (2, ids.ctypes.data, 0, "output")]:
        with pytest.raises(ValueError, match=name):
            emb.prefill(qlen, ids_addr, out_addr)
    with pytest.raises(TypeError):
        emb.prefill(2**31, ids.ctypes.data, out.ctypes.data)
    with pytest.raises(TypeError):
        C.OrvoEmbedding(C.MOEConfigV2(), table.ctypes.data)
    with pytest.raises(RuntimeError):
        C.OrvoEmbedding(None, table.ctypes.data)
    assert np.all(out == MARK)


def test_cfg_is_a_copy(pool):
    table = random_table(3, 4)
    cfg = config(3, 4, gpu_id=1, max_batch_size=9)
    emb = C.OrvoEmbedding(cfg, table.ctypes.data)
    cfg.embedding_dim, cfg.max_batch_size, cfg.gpu_id = 64, 1, 0
    got = emb.cfg
    assert got is not emb.cfg
    got.embedding_dim = 128
    now = emb.cfg
    assert (now.num_embeddings, now.embedding_dim, now.gpu_id, now.max_batch_size) == (3, 4, 1, 9)
    with pytest.raises(AttributeError):
        emb.cfg = cfg


def test_surface(pool):
    cls = C.OrvoEmbedding
    assert cls.__doc__ is None
    for method, params in SIGNATURES.items():
        sep = ", " if params else ""
        assert getattr(cls, method).__doc__ == f"{method}(self: _orvo_moe_C.OrvoEmbedding{sep}{params}) -> None\n"
    assert cls.cfg.fget.__doc__ == "(self: _orvo_moe_C.OrvoEmbedding) -> _orvo_moe_C.EmbeddingConfigV2\n"
    assert {n for n in dir(cls) if not n.startswith("_")} == set(SIGNATURES) - {"__init__"} | {"cfg"}
    table = random_table(2, 4)
    emb = C.OrvoEmbedding(config(2, 4), table.ctypes.data)
    emb.register_numa_weights()
    emb.unregister_numa_weights()


def test_decode_refuses_before_queueing(pool):
    # Refusals on the calling thread: nothing reaches a stream.
    table = random_table(2, 4)
    emb = C.OrvoEmbedding(config(2, 4, max_batch_size=4), table.ctypes.data)
    ids = np.zeros(8, np.int32)
    out = np.zeros((8, 4), np.uint16)
    for qlen, ids_addr, out_addr, name in [(-1, ids.ctypes.data, out.ctypes.data, "qlen"),
                                           (1, 0, out.ctypes.data, "ids_gpu"),
                                           (1, ids.ctypes.data, 0, "output_gpu"),
                                           (5, ids.ctypes.data, out.ctypes.data, "capacity")]:
        with pytest.raises(ValueError, match=name):
            emb.decode(stream=0, qlen=qlen, ids_gpu=ids_addr, output_gpu=out_addr)
    with pytest.raises(TypeError):
        emb.decode(0, 2**31, ids.ctypes.data, out.ctypes.data)
