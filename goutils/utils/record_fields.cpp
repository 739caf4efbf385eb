/*
 * Looks up one field of a record object in its type's table, by tag or by name, and reads or
 * writes it through the functions stored in that table. The public functions first turn the value
 * into an object and table pair; without a table they end early with the empty text, the default
 * or an error. Value checks come later, inside the functions made by MakeRecordField, which raise
 * the faults built here.
 */
#include "goutils/utils/record_fields.h"

#include "rt/fmt.h"

namespace utils {

namespace internal {

void PanicFieldMismatch(const std::string& field, const rt::Any& value) {
  rt::Panic(rt::Sprintf("obj field [%s]: a value of type %T does not fit", field, value));
}

void PanicNotRecord(const std::string& field) {
  rt::Panic(rt::Sprintf("obj field [%s]: the object is not of the field's record type", field));
}

}  // namespace internal

namespace {

// The record object of `obj` with its table, or nulls when it is none.
struct RecordRef {
  rt::ObjectPtr obj;
  const RecordFieldTable* table = nullptr;
};

RecordRef AsRecord(const rt::Any& obj) {
  auto fields = obj.As<IRecordFields>();
  if (!fields) return {};
  return {obj.AsObject(), &fields->RecordFields()};
}

const RecordField* FindField(const RecordFieldTable& table, const std::string& name) {
  for (const RecordField& f : table) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace

std::string GetObjectFieldNameByTag(const rt::Any& obj, const std::string& tag_key,
                                    const std::vector<std::string>& values) {
  RecordRef rec = AsRecord(obj);
  if (!rec.table) return "";
  // Table order decides between several matches, not the order of values: the first field carrying
  // any wanted value wins.
  for (const RecordField& f : *rec.table) {
    for (const auto& [key, val] : f.tags) {
      if (key != tag_key || val.empty()) continue;
      for (const std::string& want : values) {
        if (val == want) return f.name;
      }
    }
  }
  return "";
}

rt::Any GetObjectVal(const rt::Any& obj, const std::string& field, const rt::Any& def) {
  RecordRef rec = AsRecord(obj);
  if (!rec.table) return def;
  const RecordField* f = FindField(*rec.table, field);
  if (!f || !f->get) return def;
  return f->get(*rec.obj);
}

rt::Error SetObjectVal(const rt::Any& obj, const std::string& field, const rt::Any& value) {
  RecordRef rec = AsRecord(obj);
  if (!rec.table) return rt::Error::New("obj必须为结构体指针");
  const RecordField* f = FindField(*rec.table, field);
  if (!f || !f->set) return rt::Errorf("obj找不对对应的字段[%s]", field);
  // A set function made by MakeRecordField faults on a value that does not fit, so the empty error
  // below then means the write took place.
  f->set(*rec.obj, value);
  return {};
}

}  // namespace utils
