#include "spaces/pooled_bytes.hpp"

#include <memory>
#include <new>
#include <string>

#include "tovrel/grpc/wire/slab_pool.hpp"

namespace tovrel::python {

namespace {

struct PooledBytesObject {
  PyObject_HEAD std::string* bytes;
  std::shared_ptr<rpc::wire::SlabPool>* home;
};

int pooled_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* o = reinterpret_cast<PooledBytesObject*>(self);
  return PyBuffer_FillInfo(view, self, o->bytes->data(), static_cast<Py_ssize_t>(o->bytes->size()),
                           0, flags);
}

void pooled_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<PooledBytesObject*>(self);
  std::unique_ptr<std::string> bytes(o->bytes);
  std::unique_ptr<std::shared_ptr<rpc::wire::SlabPool>> home(o->home);
  if (bytes && home) (*home)->give(std::move(*bytes));
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot kSlots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(&pooled_getbuffer)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&pooled_dealloc)},
    {0, nullptr},
};

PyType_Spec kSpec = {"tovrel._tovrel._PooledBytes", sizeof(PooledBytesObject), 0,
                     Py_TPFLAGS_DEFAULT, kSlots};

// Made once and kept for the life of the process, like the module's classes.
PyTypeObject* pooled_type() {
  static PyTypeObject* type = [] {
    PyObject* t = PyType_FromSpec(&kSpec);
    if (t == nullptr) throw_pending();
    return reinterpret_cast<PyTypeObject*>(t);
  }();
  return type;
}

struct StorageBytesObject {
  PyObject_HEAD spaces::Storage* storage;
  std::uint8_t* data;
  Py_ssize_t len;
};

int storage_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* o = reinterpret_cast<StorageBytesObject*>(self);
  return PyBuffer_FillInfo(view, self, o->data, o->len, 0, flags);
}

void storage_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<StorageBytesObject*>(self);
  delete o->storage;  // may give a slab back to its pool
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot kStorageSlots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(&storage_getbuffer)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&storage_dealloc)},
    {0, nullptr},
};

PyType_Spec kStorageSpec = {"tovrel._tovrel._StorageBytes", sizeof(StorageBytesObject), 0,
                            Py_TPFLAGS_DEFAULT, kStorageSlots};

PyTypeObject* storage_type() {
  static PyTypeObject* type = [] {
    PyObject* t = PyType_FromSpec(&kStorageSpec);
    if (t == nullptr) throw_pending();
    return reinterpret_cast<PyTypeObject*>(t);
  }();
  return type;
}

}  // namespace

py::object storage_bytes(spaces::Storage storage, const std::uint8_t* data, std::size_t len) {
  PyTypeObject* type = storage_type();
  py::object obj = steal(type->tp_alloc(type, 0));
  auto* o = reinterpret_cast<StorageBytesObject*>(obj.ptr());
  o->storage = new spaces::Storage(std::move(storage));
  // Written only through the array made over this object, which is the
  // storage's only holder.
  o->data = const_cast<std::uint8_t*>(data);
  o->len = static_cast<Py_ssize_t>(len);
  return obj;
}

py::object pooled_bytes(std::size_t len, std::uint8_t** data) {
  PyTypeObject* type = pooled_type();
  py::object obj = steal(type->tp_alloc(type, 0));
  auto* o = reinterpret_cast<PooledBytesObject*>(obj.ptr());
  const std::shared_ptr<rpc::wire::SlabPool>& home = rpc::wire::SlabPool::local();
  o->bytes = new std::string(home->take_unwritten(len));
  o->home = new std::shared_ptr<rpc::wire::SlabPool>(home);
  *data = reinterpret_cast<std::uint8_t*>(o->bytes->data());
  return obj;
}

}  // namespace tovrel::python
