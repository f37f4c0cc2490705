"""Block checksums of the vector file (.vecs.crc): a changed byte of a stored vector (a flipped
bit, NaN or Inf written over it) fails the open with an error naming the vector file and the
block, instead of being served; a store without the checksum file opens as before and gets one
at its next checkpoint; checksums stay true to the file across incremental checkpoints and the
full rewrite after compaction."""
import gc
import os
import shutil
import struct

import numpy as np
import pytest

import tavrin

DIM = 128
ROW = DIM * 4
BLOCK = 1 << 20  # bytes checksummed together


def checksums_of(path):
    """(block size, covered length, block count) from the header of path + ".vecs.crc":
    "KVCS", u32 version, u32 block bytes, u64 covered length, u32 block count."""
    with open(path + ".vecs.crc", "rb") as f:
        magic, version, block_bytes, covered, count = struct.unpack("<4sIIQI", f.read(24))
    assert (magic, version) == (b"KVCS", 1)
    return block_bytes, covered, count


def vectors_of(db):
    return {record["id"]: record["vector"] for record in db.items()}


def as_lists(model):
    return {record_id: vector.tolist() for record_id, vector in model.items()}


def damage_error(path, block):
    start, end = block * BLOCK, min((block + 1) * BLOCK, checksums_of(path)[1])
    return (f"Vector file {path}.vecs is damaged: block {block} (bytes {start} to {end}) does not match its "
            f"checksum in {path}.vecs.crc")


def assert_damage_is_refused(path, offset, new_bytes):
    """Opening with `new_bytes` written at `offset` of the vector file fails and names the
    block; the file is restored afterwards."""
    with open(path + ".vecs", "r+b") as vecs:
        vecs.seek(offset)
        original = vecs.read(len(new_bytes))
        vecs.seek(offset)
        vecs.write(new_bytes)
    try:
        with pytest.raises(RuntimeError) as raised:
            tavrin.open(path)
        assert str(raised.value) == damage_error(path, offset // BLOCK)
    finally:
        with open(path + ".vecs", "r+b") as vecs:
            vecs.seek(offset)
            vecs.write(original)


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    directory = tmp_path_factory.mktemp("built")
    vectors = np.random.default_rng(0).standard_normal((5000, DIM), dtype=np.float32)
    db = tavrin.create(str(directory / "db"), {"dense": {"dim": DIM}})
    db.set(ids=[f"r{i}" for i in range(5000)], vectors=vectors)
    db.close()
    return directory, vectors


@pytest.fixture
def flushed(built, tmp_path):
    """A flushed store of 5,000 x 128 (three checksum blocks, the last one partial), closed;
    returns its path and its vectors by id."""
    directory, vectors = built
    shutil.copytree(directory, tmp_path / "store")
    return str(tmp_path / "store" / "db"), {f"r{i}": vectors[i] for i in range(5000)}


# (what is written, where: a record's index and the float within it)
DAMAGE = [
    ("flipped bit", 0, 0),
    ("flipped bit", 3000, 17),
    ("flipped bit", 4999, DIM - 1),  # the last byte of the file, in the partial last block
    ("NaN", 2100, 5),
    ("Inf", 4200, 0),
]


@pytest.mark.parametrize("change, record, element", DAMAGE, ids=[f"{c} in r{r}" for c, r, _ in DAMAGE])
def test_a_changed_vector_fails_the_open_naming_the_block(flushed, change, record, element):
    path, vectors = flushed
    block_bytes, covered, count = checksums_of(path)
    assert (block_bytes, covered, count) == (BLOCK, os.path.getsize(path + ".vecs"), 3)
    # Slots follow the batch order, and the vector file holds slot s at s * ROW.
    offset = record * ROW + element * 4
    with open(path + ".vecs", "rb") as vecs:
        vecs.seek(offset)
        assert vecs.read(4) == vectors[f"r{record}"][element].tobytes()
        vecs.seek(offset + 3)
        last = vecs.read(1)[0]
    if change == "flipped bit":
        assert_damage_is_refused(path, offset + 3, bytes([last ^ 0x01]))
    else:
        assert_damage_is_refused(path, offset, np.float32(np.nan if change == "NaN" else np.inf).tobytes())
    db = tavrin.open(path)
    assert vectors_of(db) == as_lists(vectors)


def test_a_vector_file_cut_short_fails_the_open(flushed):
    path, _ = flushed
    size = os.path.getsize(path + ".vecs")
    os.truncate(path + ".vecs", size - ROW)
    with pytest.raises(RuntimeError, match=f"Vector file {path}.vecs is damaged: it holds {size - ROW} bytes"):
        tavrin.open(path)


def test_a_store_without_checksums_opens_and_gets_them_at_its_next_checkpoint(flushed):
    path, vectors = flushed
    os.remove(path + ".vecs.crc")
    db = tavrin.open(path)
    assert vectors_of(db) == as_lists(vectors)
    db.flush()  # nothing written since the open: the checkpoint still covers the whole file
    assert checksums_of(path)[1] == os.path.getsize(path + ".vecs") == len(vectors) * ROW
    extra = np.full(DIM, 0.25, dtype=np.float32)
    db.set("extra", extra)
    vectors["extra"] = extra
    db.close()
    assert checksums_of(path)[1] == os.path.getsize(path + ".vecs") == len(vectors) * ROW
    # Every block is covered again, the old ones included.
    assert_damage_is_refused(path, 10, b"\xff")
    assert_damage_is_refused(path, len(vectors) * ROW - 1, b"\xff")
    assert vectors_of(tavrin.open(path)) == as_lists(vectors)


def test_checksums_follow_incremental_checkpoints_and_compaction(flushed):
    path, vectors = flushed
    rng = np.random.default_rng(1)
    for round_ in range(4):
        db = tavrin.open(path)
        # A batch that crosses into a new block, replacements (a replaced vector takes a new
        # slot), single writes and deletions, then an incremental checkpoint.
        batch = rng.standard_normal((1100, DIM), dtype=np.float32)
        ids = [f"b{round_}-{i}" for i in range(1100)]
        db.set(ids=ids, vectors=batch)
        vectors.update(zip(ids, batch))
        for i in range(20):
            vector = rng.standard_normal(DIM, dtype=np.float32)
            db.set(f"r{round_ * 20 + i}", vector)
            vectors[f"r{round_ * 20 + i}"] = vector
        db.delete([f"r{4000 + round_}", f"b{round_}-0"])
        del vectors[f"r{4000 + round_}"], vectors[f"b{round_}-0"]
        db.flush()
        if round_ % 2:
            # A checkpoint that had nothing to add on top, then a dropped handle.
            db.flush()
            del db
            gc.collect()
        else:
            db.close()
        size = os.path.getsize(path + ".vecs")
        assert checksums_of(path)[1] == size
        assert_damage_is_refused(path, size - 1, b"\x5a")
        assert vectors_of(tavrin.open(path)) == as_lists(vectors)
        gc.collect()

    # Deleting more than a quarter makes the next checkpoint compact: a new vector file, its
    # slots renumbered, and new checksums for all of it.
    db = tavrin.open(path)
    doomed = [record_id for record_id in vectors if record_id.startswith("r")][:4000]
    db.delete(doomed)
    for record_id in doomed:
        del vectors[record_id]
    db.close()
    size = os.path.getsize(path + ".vecs")
    assert size == len(vectors) * ROW and checksums_of(path)[1:] == (size, -(-size // BLOCK))
    assert_damage_is_refused(path, 0, b"\x5a")
    assert_damage_is_refused(path, size - 1, b"\x5a")
    db = tavrin.open(path)
    assert vectors_of(db) == as_lists(vectors)
    db.close()
