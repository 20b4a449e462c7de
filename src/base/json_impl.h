// Template machinery behind json.h. Not included directly.
#pragma once

#include <array>
#include <charconv>
#include <limits>

namespace kelvor::base::json {

namespace detail {

// The traits below let the `if constexpr` chains tell vectors, string-keyed maps and optionals
// apart at any depth.
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStrMap : std::false_type {};
template <class T, class C, class A>
struct IsStrMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// This forward declaration is needed because the Record concept names KeyCollector before it is
// defined.
struct KeyCollector;
// A type counts as a record when its JsonFields accepts a KeyCollector. The same JsonFields is
// also called with WriteVisitor and FieldBinder, so it must call Field on whatever visitor it
// gets, in the same field order every time.
template <class T>
concept Record = requires(T& t, KeyCollector& k) {
  t.JsonFields(k);
};

template <class T>
concept HasTypeName = requires {
  T::kJsonTypeName;
};

// Go's name of the type a field has, for error texts.
template <class T>
std::string GoTypeName() {
  // The name is built recursively and optionals add nothing to it. For example,
  // std::vector<std::optional<std::map<std::string, int64_t>>> gives "[]map[string]int64". Types
  // with neither a known shape nor kJsonTypeName fall back to "struct".
  if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, int>)
    return "int";
  else if constexpr (std::is_same_v<T, int64_t>)
    return "int64";
  else if constexpr (std::is_same_v<T, uint64_t>)
    return "uint64";
  else if constexpr (std::is_same_v<T, double>)
    return "float64";
  else if constexpr (std::is_same_v<T, Value>)
    return "interface {}";
  else if constexpr (std::is_same_v<T, RawJson>)
    return "json.RawMessage";
  else if constexpr (IsVector<T>::value)
    return "[]" + GoTypeName<typename T::value_type>();
  else if constexpr (IsStrMap<T>::value)
    return "map[string]" + GoTypeName<typename T::mapped_type>();
  else if constexpr (IsOptional<T>::value)
    return GoTypeName<typename T::value_type>();
  else if constexpr (HasTypeName<T>)
    return std::string(T::kJsonTypeName);
  else
    return "struct";
}

bool EqualFoldAscii(std::string_view a, std::string_view b);
bool IsIntegerLiteral(std::string_view lit);
std::string CompactVerbatim(const Value& v);
// An error about value `v`, carrying its place when it was parsed.
Error ErrorAt(std::string text, const Value& v);

// ------------------------------------------------------------ emptiness

template <class T>
bool IsEmpty(const T& v) {
  // Records are never empty, so kOmitEmpty never drops one. Any other type must supply a
  // JsonIsEmpty overload.
  if constexpr (std::is_same_v<T, std::string>)
    return v.empty();
  else if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == 0;
  else if constexpr (std::is_same_v<T, Value>)
    return v.is_null();
  else if constexpr (std::is_same_v<T, RawJson>)
    return v.empty();
  else if constexpr (IsVector<T>::value || IsStrMap<T>::value)
    return v.empty();
  else if constexpr (IsOptional<T>::value)
    return !v.has_value();
  else if constexpr (Record<T>)
    return false;
  else
    return JsonIsEmpty(v);
}

// ------------------------------------------------------------ writing

struct WriteVisitor {
  Writer& w;
  template <class T>
  void Field(std::string_view key, const T& v, unsigned flags = kNone) {
    // The emptiness test comes before Key, so an omitted field leaves no key behind.
    if ((flags & kOmitEmpty) && IsEmpty(v)) return;
    w.Key(key);
    WriteField(v, flags);
  }
  template <class T>
  void WriteField(const T& v, unsigned flags) {
    // kEmptyAsNull only affects vectors and maps: an empty one is written as null instead of [] or
    // {}.
    if constexpr (IsVector<T>::value || IsStrMap<T>::value) {
      if ((flags & kEmptyAsNull) && v.empty()) {
        w.Null();
        return;
      }
    }
    w.Write(v);
  }
};

// Collects a record's field keys in declaration order, on the stack for the
// usual small record.
struct KeyCollector {
  // The first 24 keys go into the array and the rest spill into `more`. For example,
  // operator[](30) reads more[6].
  static constexpr size_t kInline = 24;
  std::array<std::string_view, kInline> first;
  std::vector<std::string_view> more;
  size_t count = 0;
  template <class T>
  void Field(std::string_view key, T&, unsigned = kNone) {
    if (count < kInline)
      first[count] = key;
    else
      more.push_back(key);
    ++count;
  }
  std::string_view operator[](size_t i) const { return i < kInline ? first[i] : more[i - kInline]; }
};

template <class T>
void BindAny(const Value& v, T& out, Binder& b);

// Binds the member value into the field with index `target`.
struct FieldBinder {
  size_t target;
  const Value* value;
  Binder* b;
  size_t index = 0;
  template <class T>
  void Field(std::string_view key, T& out, unsigned = kNone) {
    // index counts every Field call, so only the target-th field in declaration order is bound.
    // Push and Pop bracket that bind with the field's key.
    if (index++ != target) return;
    b->Push(key);
    BindAny(*value, out, *b);
    b->Pop();
  }
};

template <class T>
void BindRecord(const Value& v, T& out, Binder& b) {
  // A null value leaves the record untouched. Any other non-object value is a type error.
  if (v.is_null()) return;
  if (!v.is_object()) {
    b.TypeError(v, GoTypeName<T>());
    return;
  }
  // The keys are collected once per record, before the members are walked.
  KeyCollector keys;
  out.JsonFields(keys);
  // Each member is matched by exact key first, then by ASCII case folding, and the first matching
  // field wins. Unknown members are skipped. A repeated member binds its field again, in text
  // order.
  for (const auto& [name, val] : v.as_object()) {
    size_t idx = keys.count;
    for (size_t i = 0; i < keys.count; ++i) {
      if (keys[i] == name) {
        idx = i;
        break;
      }
    }
    if (idx == keys.count) {
      for (size_t i = 0; i < keys.count; ++i) {
        if (EqualFoldAscii(keys[i], name)) {
          idx = i;
          break;
        }
      }
    }
    if (idx == keys.count) continue;
    // Binding one member walks JsonFields again, so a record with k matched members makes k+1
    // passes over its fields.
    FieldBinder fb{idx, &val, &b};
    out.JsonFields(fb);
  }
}

template <class I>
void BindInteger(const Value& v, I& out, Binder& b) {
  if (v.is_null()) return;
  if (!v.is_number()) {
    b.TypeError(v, GoTypeName<I>());
    return;
  }
  // The integer is read from the literal text rather than from the double. For example,
  // 9007199254740993 binds exactly into int64_t, while "-1" into uint64_t or 18446744073709551616
  // fails from_chars and gives the type error. On failure `out` is not changed.
  const std::string& lit = v.literal();
  I parsed{};
  if (IsIntegerLiteral(lit)) {
    auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), parsed);
    if (ec == std::errc() && p == lit.data() + lit.size()) {
      out = parsed;
      return;
    }
  }
  b.TypeError(v, GoTypeName<I>());
}

template <class T>
void BindAny(const Value& v, T& out, Binder& b) {
  // For scalars, a null value leaves `out` as it was. Containers are cleared and optionals are
  // reset.
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string())
      out = v.as_string();
    else if (!v.is_null())
      b.TypeError(v, "string");
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_bool())
      out = v.as_bool();
    else if (!v.is_null())
      b.TypeError(v, "bool");
  } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
    BindInteger(v, out, b);
  } else if constexpr (std::is_same_v<T, double>) {
    // A literal flagged out of range, such as 1e400, is a type error rather than an infinity.
    if (v.is_number() && !v.has_out_of_range_number())
      out = v.as_double();
    else if (!v.is_null())
      b.TypeError(v, "float64");
  } else if constexpr (std::is_same_v<T, Value>) {
    out = b.Any(v);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    out = b.Raw(v);
  } else if constexpr (std::is_same_v<T, ValueMap>) {
    // This branch comes before the generic map branch. Members are merged into `out`, so keys
    // already present but absent from the text are kept.
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_object()) {
      b.TypeError(v, GoTypeName<T>());
      return;
    }
    for (const auto& [k, val] : v.as_object()) out[k] = b.Any(val);
  } else if constexpr (IsVector<T>::value) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_array()) {
      b.TypeError(v, GoTypeName<T>());
      return;
    }
    // Vectors are replaced, not merged. Each element starts default-constructed, so a null element
    // stays at its default.
    out.clear();
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
      out.emplace_back();
      BindAny(e, out.back(), b);
    }
  } else if constexpr (IsStrMap<T>::value) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_object()) {
      b.TypeError(v, GoTypeName<T>());
      return;
    }
    // Maps are merged. Each element is bound into a fresh default value and then overwrites any
    // existing entry under that key.
    for (const auto& [k, val] : v.as_object()) {
      typename T::mapped_type elem{};
      BindAny(val, elem, b);
      out[k] = std::move(elem);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    // An optional that already holds a value is bound in place, so the inner type's merge rules
    // apply to it.
    if (!out) out.emplace();
    BindAny(v, *out, b);
  } else if constexpr (Record<T>) {
    BindRecord(v, out, b);
  } else {
    // Any other type must provide a JsonRead overload.
    JsonRead(v, out, b);
  }
}

}  // namespace detail

template <class T>
void Writer::Write(const T& v) {
  // bool is tested before the integral branches because bool is itself an integral type.
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>)
    String(v);
  else if constexpr (std::is_same_v<T, const char*>)
    String(v);
  else if constexpr (std::is_same_v<T, bool>)
    Bool(v);
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
    Int(v);
  else if constexpr (std::is_integral_v<T>)
    Uint(v);
  else if constexpr (std::is_floating_point_v<T>)
    Double(v);
  else if constexpr (std::is_same_v<T, Value>)
    WriteValue(v);
  else if constexpr (std::is_same_v<T, RawJson>) {
    // An empty RawJson is written as null.
    if (v.empty())
      Null();
    else
      Raw(v.text);
  } else if constexpr (detail::IsVector<T>::value) {
    BeginArray();
    for (const auto& e : v) Write(e);
    EndArray();
  } else if constexpr (detail::IsStrMap<T>::value) {
    BeginObject();
    for (const auto& [k, e] : v) {
      Key(k);
      Write(e);
    }
    EndObject();
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v)
      Write(*v);
    else
      Null();
  } else if constexpr (detail::Record<T>) {
    BeginObject();
    detail::WriteVisitor wv{*this};
    // JsonFields takes a non-const object because the binding visitors write through it.
    // WriteVisitor only reads the fields.
    const_cast<T&>(v).JsonFields(wv);
    EndObject();
  } else {
    JsonWrite(*this, v);
  }
}

namespace detail {

template <class T>
Error BindFrom(const Value& v, T& out, std::string_view type_name, std::string_view source,
               const std::shared_ptr<const std::string>* shared) {
  // An empty type_name falls back to the name derived from T.
  std::string name = type_name.empty() ? GoTypeName<T>() : std::string(type_name);
  // A record given a value that is neither null nor an object fails here, with its place, before
  // any binder is made.
  if constexpr (Record<T>) {
    if (!v.is_null() && !v.is_object()) {
      return ErrorAt("json: cannot unmarshal " + std::string(v.TypeName()) + " into Go value of type " + name, v);
    }
  }
  Binder b(name);
  b.SetSource(source, shared);
  BindAny(v, out, b);
  return b.error();
}

}  // namespace detail

template <class T>
Error Bind(const Value& v, T& out, std::string_view type_name) {
  return detail::BindFrom(v, out, type_name, {}, nullptr);
}

template <class T>
Error Decode(std::string_view text, T& out, std::string_view type_name) {
  // A parse error is returned as is and nothing is bound.
  auto v = Parse(text);
  if (!v.ok()) return v.error();
  return detail::BindFrom(*v, out, type_name, text, nullptr);
}

template <class T>
Error Decode(const Parsed& parsed, T& out, std::string_view type_name) {
  // A Parsed without source text binds as a plain Value. Otherwise the shared pointer goes along
  // with the text.
  if (!parsed.source) return Bind(parsed.value, out, type_name);
  return detail::BindFrom(parsed.value, out, type_name, *parsed.source, &parsed.source);
}

template <class T>
Error Decode(const RawJson& raw, T& out, std::string_view type_name) {
  // An already parsed tree is used when there is one, so the text is not scanned again.
  if (raw.parsed) return Decode(*raw.parsed, out, type_name);
  return Decode(std::string_view(raw.text), out, type_name);
}

template <class T>
size_t EncodedSize(const T& v) {
  // The size is what the writer put in `rest` plus whatever it tallied into `counted`.
  std::string rest;
  size_t counted = 0;
  Writer w(&rest);
  w.CountLongStrings(&counted);
  w.Write(v);
  return rest.size() + counted;
}

template <class T>
std::string Encode(const T& v, int indent) {
  std::string out;
  Writer w(&out, indent);
  w.Write(v);
  return out;
}

}  // namespace kelvor::base::json
