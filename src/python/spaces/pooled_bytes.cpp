#include "spaces/pooled_bytes.hpp"

#include <memory>
#include <string>

#include "tovrel/grpc/wire/slab_pool.hpp"

namespace tovrel::python {

namespace {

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

// Made once and kept for the life of the process, like the module's classes.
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
  const std::shared_ptr<rpc::wire::SlabPool>& home = rpc::wire::SlabPool::local();
  // The storage gives the buffer back to the pool when the object goes.
  spaces::Storage storage = spaces::Storage::adopt(home->take_unwritten(len), home);
  const std::uint8_t* bytes = storage.data();
  *data = const_cast<std::uint8_t*>(bytes);
  return storage_bytes(std::move(storage), bytes, len);
}

}  // namespace tovrel::python
