// set, update and delete: Python values become records. Every Python-side conversion and the
// embedding function run before the engine lock is taken; only the batch shapes of set release
// the interpreter lock, around the engine work.
#include <optional>
#include <utility>
#include <vector>

#include "conversions.hpp"
#include "database.hpp"
#include "filters.hpp"
#include "parsing.hpp"

namespace tavrin::python {

using vector::store::BatchItem;

namespace {

// Turns the arguments of set, update, delete and delete_by_filter into store calls. set reads
// every argument first, then picks a shape in this order: ids with documents, ids with vectors, a
// single string id, or a list of item dicts. Documents are embedded before any store call is made.
// A list of items goes to the multi-vector, texted or plain batch writer, depending on the live
// collection and on whether any item carries a text, and those batch writes release the
// interpreter lock. update merges the given parts with the stored record, and a new text goes
// through the text-aware write when the collection has a text index.
constexpr const char* kNoEmbeddingFn =
    "No embedding function configured. Pass embedding_fn to open() or provide vectors directly.";

// Raises the same ValueError wherever documents need embedding, and returns the function so the
// caller can pass it straight to call_embedding_fn.
nb::handle require_embedding_fn(const VectorDatabase& db) {
    if (db.embedding_fn.is_none()) raise_python(PyExc_ValueError, kNoEmbeddingFn);
    return db.embedding_fn;
}

// The arguments of set(), each converted as soon as it is given so that a wrong type is reported
// whichever shape the call turns out to be.
struct SetArguments {
    // Each optional is set only when the caller passed a value other than None.
    std::optional<FloatVector> vector;
    std::optional<Json> metadata;
    std::optional<std::vector<std::string>> ids;
    std::optional<VectorRows> vectors;
    nb::handle metadatas;  // a list, or invalid
    // This is the text to embed for the single-id form. set_one refuses it together with vector.
    std::optional<std::string> document;
    // These texts belong to the keyword batch, and set requires their count to match ids.
    std::optional<std::vector<std::string>> documents;
};

// Arguments are converted in a fixed order, so when several are wrong, the first one in this order
// is reported.
SetArguments read_set_arguments(nb::handle vector, nb::handle metadata, nb::handle ids, nb::handle vectors,
                                nb::handle metadatas, nb::handle document, nb::handle documents) {
    SetArguments args;
    if (!vector.is_none()) args.vector.emplace(read_vector(vector, "vector"));
    if (!metadata.is_none()) {
        require_dict(metadata, "metadata");
        args.metadata = pyobject_to_json(metadata);
    }
    if (!ids.is_none()) args.ids = read_str_list(ids, "ids");
    if (!vectors.is_none()) args.vectors.emplace(read_vector_rows(vectors, "vectors"));
    if (!metadatas.is_none()) {
        // metadatas is only checked to be a list here. keyword_items converts each element later,
        // one per item.
        if (!PyList_Check(metadatas.ptr())) {
            raise_python(PyExc_TypeError, format("argument 'metadatas' must be a list, not {}", type_name_of(metadatas)));
        }
        args.metadatas = metadatas;
    }
    if (!document.is_none()) args.document = std::string(read_str(document, "document"));
    if (!documents.is_none()) args.documents = read_str_list(documents, "documents");
    return args;
}

// Item i of the keyword shape: ids[i], the i-th vector, metadatas[i] (an empty object when
// metadatas is missing or shorter).
// The ids are moved out of `args`: each is needed once, by its item.
std::vector<BatchItem> keyword_items(SetArguments& args, const VectorRows& rows) {
    auto& ids = *args.ids;
    // The loop runs over ids, so when metadatas is longer than ids, the extra elements are
    // ignored.
    Py_ssize_t metadata_count = args.metadatas.is_valid() ? PyList_GET_SIZE(args.metadatas.ptr()) : 0;
    std::vector<BatchItem> items(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        items[i].id = std::move(ids[i]);
        // rows holds as many rows as there are ids. Both callers either compare the two lengths
        // first or get the rows from an embedding of a list of matching length.
        auto row = rows.row(i);
        items[i].vector.assign(row.begin(), row.end());
        if (static_cast<Py_ssize_t>(i) < metadata_count) {
            // PyList_GET_ITEM does no bounds check, which is why the index is kept below
            // metadata_count.
            items[i].metadata = pyobject_to_json(PyList_GET_ITEM(args.metadatas.ptr(), static_cast<Py_ssize_t>(i)));
        }
    }
    return items;
}

// The count is taken first, because items is moved into the store below.
std::size_t write_batch(const VectorDatabase& db, std::vector<BatchItem> items) {
    std::size_t count = items.size();
    // Every Python object has already been converted, so the lock can be dropped for the engine
    // write.
    nb::gil_scoped_release release;
    db.store_mut()->set_batch(std::move(items));
    return count;
}

// Items of a batch in which some carry a text: written as one logged write (one sync) with the
// texts indexed and committed once; the text index is created first when there is none.
std::size_t set_items_with_text(const VectorDatabase& db, std::vector<ParsedItem> items) {
    // Each field is moved into a TextItem, leaving items with moved-from entries that are not read
    // again.
    std::vector<vector::store::TextItem> texted(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        texted[i] = {std::move(items[i].id), std::move(items[i].vector), std::move(items[i].metadata),
                     std::move(items[i].text)};
    }
    const std::size_t count = texted.size();
    nb::gil_scoped_release release;
    db.store_mut()->set_with_texts(std::move(texted));
    return count;
}

// A multi-vector collection uses its own parser, checked against the live dimensions. Any other
// collection parses items that may carry a document and a text.
std::size_t set_item_list(const VectorDatabase& db, nb::handle list) {
    if (db.live_is_multi_vector()) {
        std::vector<vector::store::MultiVectorItem> items = parse_multi_vec_items(list, db.live_dimensions());
        const std::size_t count = items.size();
        nb::gil_scoped_release release;
        db.store_mut()->set_multi_batch(std::move(items));
        return count;
    }
    std::vector<ParsedItem> items = parse_batch_items_with_text(list);

    // Documents are collected in item order, so the n-th embedding row belongs to the n-th item
    // that has a document.
    std::vector<std::string> documents;
    for (const ParsedItem& item : items) {
        if (item.document) documents.push_back(*item.document);
    }
    if (!documents.empty()) {
        // One embedding call covers the whole list, and it runs only when some item has a
        // document. A list of plain vectors therefore needs no embedding_fn.
        VectorRows embedded = call_embedding_fn(require_embedding_fn(db), documents);
        std::size_t next = 0;
        for (ParsedItem& item : items) {
            if (!item.document) continue;
            // next walks the rows in order: for items [vector, document, document], items 1 and 2
            // take rows 0 and 1.
            auto row = embedded.row(next++);
            item.vector.assign(row.begin(), row.end());
        }
    }

    bool any_text = false;
    // A single item with a text sends the whole batch through set_with_texts.
    for (const ParsedItem& item : items) any_text = any_text || item.text.has_value();
    if (any_text) return set_items_with_text(db, std::move(items));

    std::vector<BatchItem> batch(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        batch[i] = BatchItem{std::move(items[i].id), std::move(items[i].vector), std::move(items[i].metadata)};
    }
    return write_batch(db, std::move(batch));
}

// Exactly one of vector and document must be given.
std::size_t set_one(const VectorDatabase& db, std::string_view id, SetArguments& args) {
    if (args.vector && args.document) raise_python(PyExc_ValueError, "Cannot provide both vector and document");
    if (!args.vector && !args.document) {
        raise_python(PyExc_ValueError, "vector or document required when id is a string");
    }
    std::optional<VectorRows> embedded;
    // embedded is filled only in the document case, and that is the only case in which the next
    // line reads row 0 from it.
    if (args.document) embedded.emplace(call_embedding_fn(require_embedding_fn(db), {*args.document}));
    // The span views storage in args or in embedded, and both stay alive until the set call below.
    std::span<const float> vector = args.vector ? args.vector->span() : embedded->row(0);
    // Missing metadata is stored as an empty JSON object.
    Json metadata = args.metadata ? std::move(*args.metadata) : Json::object();
    // Unlike the batch forms, this single write runs with the interpreter lock held.
    db.store_mut()->set(std::string(id), vector, std::move(metadata));
    return 1;
}

// When keyword ids come with documents or vectors, they are handled first, and id_or_items is then
// ignored.
std::size_t set(const VectorDatabase& db, nb::handle id_or_items, nb::handle vector, nb::handle metadata,
                nb::handle ids, nb::handle vectors, nb::handle metadatas, nb::handle document, nb::handle documents) {
    SharedBorrow borrow(db);
    SetArguments args = read_set_arguments(vector, metadata, ids, vectors, metadatas, document, documents);

    // ids with documents is tested before ids with vectors. Passing all three checks the
    // ids/documents lengths first, then reports the vectors/documents conflict.
    if (args.ids && args.documents) {
        if (args.ids->size() != args.documents->size()) {
            raise_python(PyExc_ValueError, format("ids and documents must have same length: {} vs {}",
                                                  args.ids->size(), args.documents->size()));
        }
        if (args.vectors) raise_python(PyExc_ValueError, "Cannot provide both vectors and documents");
        // One embedding call covers every document before the batch write.
        VectorRows embedded = call_embedding_fn(require_embedding_fn(db), *args.documents);
        return write_batch(db, keyword_items(args, embedded));
    }
    if (args.ids && args.vectors) {
        if (args.ids->size() != args.vectors->size()) {
            raise_python(PyExc_ValueError, format("ids and vectors must have same length: {} vs {}", args.ids->size(),
                                                  args.vectors->size()));
        }
        return write_batch(db, keyword_items(args, *args.vectors));
    }
    // ids given without vectors or documents also end up here when there is no first argument.
    if (id_or_items.is_none()) {
        raise_python(PyExc_ValueError, "set() requires either (id, vector) or a list of items or (ids=, vectors=)");
    }
    if (PyUnicode_Check(id_or_items.ptr())) return set_one(db, read_str(id_or_items, "id_or_items"), args);
    if (PyList_Check(id_or_items.ptr())) return set_item_list(db, id_or_items);
    raise_python(PyExc_ValueError, "First argument must be a string (id) or list of dicts");
}

// All arguments are checked before the mutable store is taken. metadata is only type-checked at
// this point and is converted further down.
void update(const VectorDatabase& db, nb::handle id_arg, nb::handle vector_arg, nb::handle metadata_arg,
            nb::handle text_arg) {
    SharedBorrow borrow(db);
    std::string id(read_str(id_arg, "id"));
    std::optional<FloatVector> vector;
    if (!vector_arg.is_none()) vector.emplace(read_vector(vector_arg, "vector"));
    if (!metadata_arg.is_none()) require_dict(metadata_arg, "metadata");
    std::optional<std::string> text;
    if (!text_arg.is_none()) text = std::string(read_str(text_arg, "text"));
    if (!vector && metadata_arg.is_none() && !text) {
        raise_python(PyExc_ValueError, "update() requires at least one of vector, metadata, or text");
    }

    auto store = db.store_mut();
    std::optional<Json> metadata;
    if (!metadata_arg.is_none()) metadata = pyobject_to_json(metadata_arg);

    // Without a text, the change is either a metadata-only update or a rewrite through set.
    if (!text) {
        if (!vector) {
            // metadata is present here, because the guard above requires at least one part and
            // neither vector nor text was given.
            store->update_metadata(id, std::move(*metadata));
            return;
        }
        // current_metadata also tells an unknown id from a deleted one.
        Json current = *store->current_metadata(id);
        // Given metadata replaces the stored one as a whole. Otherwise the stored metadata is
        // carried into the new write.
        store->set(id, vector->span(), metadata ? std::move(*metadata) : std::move(current));
        return;
    }

    // The text path needs the full record, to supply the old vector and metadata when either is
    // not given.
    auto record = store->get(id);
    if (!record) raise_python(PyExc_RuntimeError, format("Vector with ID '{}' not found", id));
    // The text is also written into metadata["text"] below, so supplying it twice would be
    // ambiguous.
    if (metadata && metadata->is_object() && metadata->contains("text")) {
        raise_python(PyExc_ValueError,
                     "Cannot provide both 'text' parameter and 'metadata.text' - use one or the other");
    }
    Json new_metadata = metadata ? std::move(*metadata) : std::move(record->metadata);
    // Metadata that is not an object, such as a list, cannot take a key, so the text is not copied
    // into it.
    if (new_metadata.is_object()) new_metadata["text"] = *text;
    // The span points into vector or into record, and both outlive the store call.
    std::span<const float> new_vector = vector ? vector->span() : std::span<const float>(record->vector);
    // The record moves to a new slot. Without a text index the text is kept in the metadata only.
    if (!store->has_text_search()) {
        store->set(id, new_vector, std::move(new_metadata));
        return;
    }
    // With a text index, the one-item batch writer indexes the text together with the record.
    std::vector<vector::store::TextItem> item(1);
    item[0] = {id, std::vector<float>(new_vector.begin(), new_vector.end()), std::move(new_metadata), *text};
    store->set_with_texts(std::move(item));
}

// A single str is wrapped as a one-element list. Anything else must be a list of str.
std::size_t delete_ids(const VectorDatabase& db, nb::handle ids) {
    std::vector<std::string> targets;
    if (PyUnicode_Check(ids.ptr())) {
        targets.emplace_back(read_str(ids, "ids"));
    } else {
        targets = read_str_list(ids, "ids");
    }
    return db.store_mut()->delete_batch(targets);
}

// The whole filter is parsed before the mutable store is taken.
std::size_t delete_by_filter(const VectorDatabase& db, nb::handle filter) {
    vector::metadata::MetadataFilter parsed = parse_filter_dict(filter);
    return db.store_mut()->delete_by_filter(parsed);
}

}  // namespace

void bind_write_methods(nb::class_<VectorDatabase>& cls) {
    // Every argument defaults to None, and nb::kw_only() makes ids and every argument after it
    // keyword-only.
    cls.def("set", &set, nb::arg("id_or_items") = nb::none(), nb::arg("vector") = nb::none(),
            nb::arg("metadata") = nb::none(), nb::kw_only(), nb::arg("ids") = nb::none(),
            nb::arg("vectors") = nb::none(), nb::arg("metadatas") = nb::none(), nb::arg("document") = nb::none(),
            nb::arg("documents") = nb::none(),
            nb::sig("def set(self, id_or_items: str | list[dict] | None = None, "
                    "vector: collections.abc.Sequence[float] | numpy.ndarray | None = None, "
                    "metadata: dict | None = None, *, ids: list[str] | None = None, "
                    "vectors: collections.abc.Sequence[collections.abc.Sequence[float]] | numpy.ndarray | None = None, "
                    "metadatas: list | None = None, document: str | None = None, "
                    "documents: list[str] | None = None) -> int"),
            R"(Insert or replace records.

Forms:
    set(id, vector, metadata=None): one record; logged and synced before it returns.
    set(id, document=text): one record whose vector embedding_fn makes from `text`.
    set([{"id", "vector" | "vectors" | "document", "metadata"?, "text"?}, ...]): a list of item
        dicts ("vectors": a multi-vector document's token embeddings; "text": indexed for
        search_text()).
    set(ids=[...], vectors=[...] or a 2-D NumPy array, metadatas=[...]) or
        set(ids=[...], documents=[...], metadatas=[...]): a keyword batch, one index build.
    Batches become durable at the next flush() (close() and leaving a with block flush).

Args:
    id_or_items: the record's id (str), or a list of item dicts.
    vector: the record's vector (a sequence of floats or a 1-D float32 array).
    metadata: a JSON-compatible dict, or None.
    ids, vectors, metadatas, document, documents: the keyword forms above.

Returns:
    The number of records written.

Raises:
    ValueError: a vector of the wrong dimension (an empty one included), lists of different
        lengths, documents without an embedding_fn.
    TypeError: an argument of the wrong type.
    RuntimeError: a vector with a NaN or infinite value ("Engine insert failed: ..."), the
        handle is closed, or the write could not be logged.)");
    // id is declared with .none(), so a None id reaches read_str, which raises its own TypeError.
    cls.def("update", &update, nb::arg("id").none(), nb::arg("vector") = nb::none(), nb::arg("metadata") = nb::none(),
            nb::arg("text") = nb::none(),
            nb::sig("def update(self, id: str, vector: collections.abc.Sequence[float] | numpy.ndarray | None = None, "
                    "metadata: dict | None = None, text: str | None = None) -> None"),
            R"(Change the vector, metadata or text of an existing record; what is not given is kept.

Args:
    id: the record's id.
    vector: the new vector, or None to keep it.
    metadata: the new metadata dict (replaces the old one), or None to keep it.
    text: the new text for the full-text index, or None to keep it.

Raises:
    ValueError: no record has this id ("Vector with ID '...' not found"), none of vector,
        metadata and text is given, or a vector of the wrong dimension.
    TypeError: an argument of the wrong type.
    RuntimeError: no record has this id when `text` is given, a vector with a NaN or
        infinite value, or the handle is closed.)");
    // A single str and a list of str are both accepted for ids.
    cls.def("delete", &delete_ids, nb::arg("ids").none(), nb::sig("def delete(self, ids: str | list[str]) -> int"),
            R"(Delete records by id; unknown ids are skipped. Their edges go with them.

Args:
    ids: one id or a list of ids.

Returns:
    The number of records that existed and were deleted.

Raises:
    TypeError: `ids` is neither a str nor a list of str.
    RuntimeError: the handle is closed.)");
    cls.def("delete_by_filter", &delete_by_filter, nb::arg("filter").none(),
            nb::sig("def delete_by_filter(self, filter: dict) -> int"),
            R"(Delete every record whose metadata matches the filter; records without metadata are kept.

Args:
    filter: a metadata filter such as {"lang": "en", "year": {"$gte": 2020}} (operators $eq $ne
        $gt $gte $lt $lte $in $contains, combinators $and $or $not).

Returns:
    The number of records deleted.

Raises:
    ValueError: the filter is not valid.
    RuntimeError: the handle is closed.)");
}

}  // namespace tavrin::python
