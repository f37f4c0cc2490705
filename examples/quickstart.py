"""tavrin in a few lines: an in-memory database, records from lists and NumPy, reads and deletes."""
import numpy as np

import tavrin

db = tavrin.open(":memory:", metric="cosine")

db.set("doc1", [0.1, 0.9, 0.0], {"lang": "en", "year": 2024})
db.set([
    {"id": "doc2", "vector": [0.8, 0.1, 0.1], "metadata": {"lang": "de"}},
    {"id": "doc3", "vector": np.array([0.7, 0.2, 0.1], dtype=np.float32)},
])
vectors = np.random.default_rng(0).random((1000, 3), dtype=np.float32)
db.set(ids=[f"bulk{i}" for i in range(1000)], vectors=vectors)  # one call, one index build

print(len(db), db.get("doc1"))
db.update("doc1", metadata={"lang": "en", "year": 2025})
print(db.get_batch(["doc1", "missing"]))
print("deleted:", db.delete(["doc2", "missing"]))
print("doc2" in db, db.dimensions)
print(db.info())
db.close()
