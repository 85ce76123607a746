// Little CMS through the colour module ("pellcore-lcms.so"), mapped on the first call that
// needs it: a picture without a profile never maps the library. The types and constants come
// from <lcms2.h>; the functions come from the module's table.
#pragma once
#include <lcms2.h>

#include <type_traits>

#include "platform/modules/Modules.h"

namespace plat::color {

inline constexpr const char* kLcmsFamily = "lcms";
inline constexpr const char* kLcmsTableName = "lcms2";

// Every lcms2 function the engine calls, by its name without the "cms" prefix.
#define PELLORA_LCMS_FUNCTIONS(X)                                                                      \
  X(CreateContext) X(SetLogErrorHandlerTHR) X(OpenProfileFromMem) X(OpenProfileFromMemTHR)             \
  X(GetProfileInfoASCII) X(CloseProfile) X(Create_sRGBProfile) X(Create_sRGBProfileTHR)                \
  X(SaveProfileToMem) X(CreateRGBProfile) X(BuildParametricToneCurve) X(BuildGamma) X(FreeToneCurve) \
  X(CreateTransform) X(CreateTransformTHR) X(DoTransform) X(DeleteTransform)

struct LcmsTable {
  ModuleTableHead head;
#define PELLORA_LCMS_MEMBER(name) decltype(&::cms##name) name;
  PELLORA_LCMS_FUNCTIONS(PELLORA_LCMS_MEMBER)
#undef PELLORA_LCMS_MEMBER
};

// The module's table, loaded once; null when the module cannot be loaded (the loader logs why
// once). Then no profile opens and pictures keep the values they were decoded with.
const LcmsTable* LcmsLibrary();

namespace lcms {

// Each function calls the library's; without the module, one that makes something returns
// null (or 0, or false) and one that releases something does nothing.
#define PELLORA_LCMS_FORWARD(name)                                              \
  template <class... A>                                                         \
  inline auto name(A... a) {                                                    \
    using R = decltype(::cms##name(a...));                                      \
    const LcmsTable* t = LcmsLibrary();                                         \
    if constexpr (std::is_void_v<R>) {                                          \
      if (t) t->name(a...);                                                     \
    } else {                                                                    \
      return t ? t->name(a...) : R{};                                           \
    }                                                                           \
  }
PELLORA_LCMS_FUNCTIONS(PELLORA_LCMS_FORWARD)
#undef PELLORA_LCMS_FORWARD

}  // namespace lcms
}  // namespace plat::color
