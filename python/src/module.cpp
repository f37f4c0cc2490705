// The extension module `tavrin`: open(), the VectorDatabase handle and its iterators.
#include <nanobind/nanobind.h>

#include "database.hpp"

NB_MODULE(tavrin, m) {
    using namespace tavrin::python;
    m.doc() = "tavrin: an embedded vector database.";
    // The method binders all add to the one class object returned here, and bind_iterators gets it
    // too, so that the record iterator type is nested inside VectorDatabase.
    bind_errors(m);
    nb::class_<VectorDatabase> database = bind_database(m);
    bind_iterators(m, database);
    bind_write_methods(database);
    bind_read_methods(database);
    bind_search_methods(database);
    bind_sparse_methods(database);
    bind_edge_methods(database);
    bind_text_methods(database);
    bind_lifecycle_methods(database);
    bind_collection_methods(database);
    bind_open(m);
    bind_create(m);
    bind_recover(m);
    bind_verify(m);
}
