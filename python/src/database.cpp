#include "database.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <string_view>
#include <vector>

#include <pthread.h>

#include "parsing.hpp"

namespace tavrin::python {

namespace {

PyObject* panic_exception_type = nullptr;

constexpr const char* kClosedMessage = "database is closed";

// This process's id, kept current across fork() by an at-fork handler: every call through a
// handle checks it, and getpid() is a system call (about 170 ns here), more than a whole
// neighbours query spends in the engine.
std::atomic<pid_t> this_process{::getpid()};
const bool kPidKeptCurrent = [] {
    ::pthread_atfork(nullptr, nullptr, [] { this_process.store(::getpid(), std::memory_order_relaxed); });
    return true;
}();

}  // namespace

pid_t current_process() { return this_process.load(std::memory_order_relaxed); }

VectorDatabaseInner::~VectorDatabaseInner() {
    // The parent still owns the files: dropping the store here would flush it into them.
    if (current_process() != owner) (void)store.release();
}

void VectorDatabaseInner::check_process() const {
    const pid_t current = current_process();
    if (current != owner) {
        throw Error(
            format("database handle was opened in process {} and cannot be used in process {} (a fork); "
                   "open the database again in this process",
                   owner, current));
    }
}

StoreRead::StoreRead(VectorDatabaseInner& inner) : lock_(inner.lock, std::defer_lock) {
    inner.check_process();
    lock_engine(lock_);
    store_ = inner.store.get();
    if (store_ == nullptr) throw Error(kClosedMessage);
}

StoreWrite::StoreWrite(VectorDatabaseInner& inner) : lock_(inner.lock, std::defer_lock) {
    inner.check_process();
    lock_engine(lock_);
    store_ = inner.store.get();
    if (store_ == nullptr) throw Error(kClosedMessage);
}

namespace {

// The handles whose borrows this thread holds, innermost last. A call made from inside another
// call on the same handle (an embedding function that uses the handle, say) cannot wait for
// that outer call to end: it fails instead.
thread_local std::vector<const VectorDatabase*> borrowed_by_this_thread;

bool this_thread_borrows(const VectorDatabase& db) {
    return std::find(borrowed_by_this_thread.begin(), borrowed_by_this_thread.end(), &db) !=
           borrowed_by_this_thread.end();
}

// Claims the handle through `claim` (true once taken), waiting for the other calls it conflicts
// with without holding the interpreter lock, which those calls may need to finish.
template <typename Claim>
void wait_for_borrow(const VectorDatabase& db, std::atomic<std::int32_t>& borrows, Claim claim) {
    if (claim()) return;
    if (this_thread_borrows(db)) throw Error("database handle is in use by another call");
    nb::gil_scoped_release release;
    for (;;) {
        const std::int32_t seen = borrows.load(std::memory_order_acquire);
        if (claim()) return;
        borrows.wait(seen, std::memory_order_acquire);
    }
}

}  // namespace

SharedBorrow::SharedBorrow(const VectorDatabase& db) : borrows_(db.borrows_) {
    db.inner->check_process();
    wait_for_borrow(db, borrows_, [&] {
        std::int32_t current = borrows_.load(std::memory_order_acquire);
        while (current >= 0) {
            if (borrows_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) return true;
        }
        return false;
    });
    borrowed_by_this_thread.push_back(&db);
}

SharedBorrow::~SharedBorrow() {
    borrowed_by_this_thread.pop_back();
    if (borrows_.fetch_sub(1, std::memory_order_acq_rel) == 1) borrows_.notify_all();
}

ExclusiveBorrow::ExclusiveBorrow(const VectorDatabase& db) : borrows_(db.borrows_) {
    db.inner->check_process();
    wait_for_borrow(db, borrows_, [&] {
        std::int32_t idle = 0;
        return borrows_.compare_exchange_strong(idle, -1, std::memory_order_acq_rel);
    });
    borrowed_by_this_thread.push_back(&db);
}

ExclusiveBorrow::~ExclusiveBorrow() {
    borrowed_by_this_thread.pop_back();
    borrows_.store(0, std::memory_order_release);
    borrows_.notify_all();
}

VectorDatabase::VectorDatabase(std::string path, std::unique_ptr<VectorStore> store, nb::object embedding_fn,
                               bool is_persistent)
    : path(std::move(path)),
      inner(std::make_shared<VectorDatabaseInner>()),
      embedding_fn(std::move(embedding_fn)),
      is_persistent(is_persistent) {
    inner->store = std::move(store);
}

bool holds_live_record(const VectorStore& store, std::string_view id) {
    auto slot = store.records().slot_of(id);
    return slot && store.records().is_live(*slot);
}

void raise_python(PyObject* type, const std::string& message) {
    // The common kinds travel as C++ exceptions and become Python exceptions at the call
    // boundary, after the caller's locks have been released by unwinding.
    if (type == PyExc_ValueError) throw nb::value_error(message.c_str());
    if (type == PyExc_TypeError) throw nb::type_error(message.c_str());
    if (type == PyExc_AttributeError) throw nb::attribute_error(message.c_str());
    if (type == PyExc_RuntimeError) throw nb::builtin_exception(nb::exception_type::runtime_error, message.c_str());
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

void convert_error(const Error& error) {
    // Engine messages about bad input name one of these; everything else (storage, I/O, index
    // failures, a deleted record) is a runtime failure.
    static constexpr std::array<std::string_view, 7> kValueErrorMarks = {
        "dimension", "not found", "does not exist", "k=0", "Requirement: k > 0", "zero vector", "NaN or Infinity",
    };
    std::string_view message = error.what();
    PyObject* type = PyExc_RuntimeError;
    for (std::string_view mark : kValueErrorMarks) {
        if (message.find(mark) != std::string_view::npos) {
            type = PyExc_ValueError;
            break;
        }
    }
    PyErr_SetString(type, error.what());
}

void bind_errors(nb::module_& m) {
    panic_exception_type = PyErr_NewExceptionWithDoc(
        "tavrin.PanicException",
        "An internal invariant of the database engine was broken. Derives from BaseException so that "
        "ordinary `except Exception` handlers do not swallow it.",
        PyExc_BaseException, nullptr);
    if (panic_exception_type == nullptr) throw nb::python_error();
    m.attr("PanicException") = nb::handle(panic_exception_type);

    nb::register_exception_translator([](const std::exception_ptr& error, void*) {
        try {
            std::rethrow_exception(error);
        } catch (const Panic& panic) {
            PyErr_SetString(panic_exception_type, panic.what());
        } catch (const Error& engine_error) {
            convert_error(engine_error);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        }
    });
}

namespace {

// The embedding function may refer back to its handle (a closure over `db`), and so may the
// cached collection handles, which inherit it; letting the garbage collector see these
// references lets it free such a cycle, store included.
int database_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    VectorDatabase& db = *nb::inst_ptr<VectorDatabase>(self);
    Py_VISIT(db.embedding_fn.ptr());
    return visit_collection_cache(db, visit, arg);
}

int database_clear(PyObject* self) {
    VectorDatabase& db = *nb::inst_ptr<VectorDatabase>(self);
    db.embedding_fn = nb::none();
    clear_collection_cache(db);
    return 0;
}

PyType_Slot database_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(database_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(database_clear)},
    {0, nullptr},
};

}  // namespace

nb::class_<VectorDatabase> bind_database(nb::module_& m) {
    nb::class_<VectorDatabase> cls(m, "VectorDatabase",
                                   "A handle on one database. Obtain it from tavrin.open(); it is a context manager.",
                                   nb::type_slots(database_slots));

    cls.def(
           "__len__", [](const VectorDatabase& db) { return db.store()->records().live_count(); },
           nb::sig("def __len__(self) -> int"),
           R"(len(db): the number of live records, of every kind.

Returns:
    The count.

Raises:
    RuntimeError: the handle is closed.)")
        .def(
            "__bool__", [](const VectorDatabase& db) { return db.store()->records().live_count() != 0; },
            nb::sig("def __bool__(self) -> bool"),
            R"(bool(db): whether the database holds any record (an empty database is falsy).

Returns:
    True when len(db) > 0.

Raises:
    RuntimeError: the handle is closed.)")
        .def(
            "__contains__",
            [](const VectorDatabase& db, nb::handle id) {
                std::string_view key = read_str(id, "id");
                return holds_live_record(*db.store(), key);
            },
            nb::arg("id").none(), nb::sig("def __contains__(self, id: str) -> bool"),
            R"(`id in db`: whether a live record has this id (as exists()).

Args:
    id: the record's id.

Returns:
    True for a live record of any kind.

Raises:
    TypeError: `id` is not a str.
    RuntimeError: the handle is closed.)")
        .def(
            "__enter__", [](nb::handle self) { return nb::borrow(self); },
            nb::sig("def __enter__(self) -> VectorDatabase"),
            R"(Enter a with block. Leaving it flushes the handle, which stays open: call close() to
release the database and its lock.

Returns:
    The handle itself.)")
        .def(
            "close",
            [](VectorDatabase& db) {
                db.inner->check_process();
                std::unique_ptr<VectorStore> taken;
                {
                    std::unique_lock lock(db.inner->lock, std::defer_lock);
                    lock_engine(lock);
                    taken = std::move(db.inner->store);
                }
                if (!taken) return;
                db.node_names.clear();
                // Flushed and dropped outside the lock; the handle is closed either way, and a
                // flush error is raised once the store (and its file lock) is gone.
                std::optional<Error> failure;
                try {
                    taken->flush();
                } catch (const Error& e) {
                    failure = e;
                }
                taken.reset();
                if (failure) {
                    convert_error(*failure);
                    throw nb::python_error();
                }
            },
            R"(Flush and release the database and its file lock. Closing twice is a no-op.

Every later call on the handle except close() raises RuntimeError ("database is closed").

Raises:
    RuntimeError: the final flush failed (the handle is closed all the same).)");

    cls.def_prop_rw(
        "ef_search", [](const VectorDatabase& db) { return db.store()->ef_search(); },
        [](VectorDatabase& db, nb::handle value) {
            std::size_t ef = read_unsigned(value, "value", SIZE_MAX);
            ExclusiveBorrow borrow(db);
            db.store_mut()->set_ef_search(ef);
        },
        nb::for_setter(nb::sig("def ef_search(self, value: int, /) -> None")),
        "Default search width (the HNSW candidate list size).");
    // Deleting the width makes no sense; say so in the words of a plain attribute.
    cls.attr("ef_search") = cls.attr("ef_search").attr("deleter")(nb::cpp_function(
        [](nb::handle) { raise_python(PyExc_AttributeError, "can't delete attribute"); },
        nb::sig("def ef_search(self) -> None")));

    cls.def_prop_ro(
           "dimensions", [](const VectorDatabase& db) { return db.live_dimensions(); },
           "Dimension of the stored vectors (the token dimension of a multi-vector store); 0 until fixed.")
        .def_prop_ro(
            "is_multi_vector", [](const VectorDatabase& db) { return db.live_is_multi_vector(); },
            "Whether records are multi-vector documents (one vector per token).")
        .def_prop_ro(
            "embedding_fn", [](const VectorDatabase& db) { return db.embedding_fn; },
            nb::sig("def embedding_fn(self) -> collections.abc.Callable[[list[str]], object] | None"),
            "The function that turns documents into vectors, or None.");
    return cls;
}

}  // namespace tavrin::python
