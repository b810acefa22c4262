// CopyByJson copies a value into a value of another shape through its JSON form.
#pragma once

#include "base/format.h"
#include "json/decode.h"
#include "json/writer.h"

namespace json {

template <class Dst, class Src>
base::Error CopyByJson(Dst* dst, const Src* src) {
  if (dst == nullptr) return base::NewError("dst cannot be nil");
  if (src == nullptr) return base::NewError("src cannot be nil");
  auto text = Marshal(*src);
  if (!text.ok()) return base::Errorf("unable to marshal src: %s", text.error());
  if (auto e = Unmarshal(*text, *dst)) return base::Errorf("unable to unmarshal into dst: %s", e);
  return {};
}

}  // namespace json
