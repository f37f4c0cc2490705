"""tavrin in a few lines: an in-memory database, records from lists and NumPy, searches, reads and deletes."""
import os
import tempfile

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

# The 3 nearest records, closest first: {"id", "distance", "score", "metadata"}.
for hit in db.search([0.2, 0.8, 0.0], k=3):
    print(hit["id"], round(hit["distance"], 4), hit["metadata"])
# Only records whose metadata matches the filter.
print(db.search([0.2, 0.8, 0.0], k=3, filter={"lang": {"$in": ["en", "de"]}, "year": {"$gte": 2020}}))
print(len(db.search_batch(vectors[:10], k=5)), "result lists")  # many queries at once, in parallel
print("matching:", db.count({"lang": "de"}))

db.update("doc1", metadata={"lang": "en", "year": 2025})
print(db.get_batch(["doc1", "missing"]))
print("deleted:", db.delete(["doc2", "missing"]))
print("doc2" in db, db.dimensions)
print(db.info())
db.close()

# On disk: single writes are durable on return, batches after flush() (close() flushes too).
with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "notes")
    db = tavrin.create(path, {"dense": {"dim": 3}, "metric": "cosine"})
    db.set(ids=[f"bulk{i}" for i in range(1000)], vectors=vectors)
    db.set("doc1", [0.1, 0.9, 0.0], {"lang": "en"})
    db.close()
    db = tavrin.open(path)
    print("reopened:", len(db), db.search([0.1, 0.9, 0.0], k=1)[0]["id"])
    db.close()
