#include "platform/com.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

namespace talvenor::platform {
namespace {

constexpr GUID kProvider{0xF19DCE2C, 0xE00C, 0x482C, {0x8E, 0x56, 0xF8, 0x51, 0xA4, 0x05, 0x13, 0xBB}};

TEST(ComGuid, ParsesBracedTextOfEitherCaseAndFormatsUpperCase) {
  for (const char* text : {"{F19DCE2C-E00C-482C-8E56-F851A40513BB}", "{f19dce2c-e00c-482c-8e56-f851a40513bb}"}) {
    auto g = parse_guid(std::string_view(text));
    ASSERT_TRUE(g.has_value()) << text;
    EXPECT_EQ(*g, kProvider);
  }
  EXPECT_EQ(format_guid(kProvider), "{F19DCE2C-E00C-482C-8E56-F851A40513BB}");
  EXPECT_EQ(format_guid_wide(kProvider), u"{F19DCE2C-E00C-482C-8E56-F851A40513BB}");
  EXPECT_EQ(parse_guid(std::u16string_view(u"{F19DCE2C-E00C-482C-8E56-F851A40513BB}")), kProvider);
  EXPECT_EQ(format_guid(GUID_NULL), "{00000000-0000-0000-0000-000000000000}");
}

TEST(ComGuid, RefusesMalformedText) {
  for (const char* text : {"", "F19DCE2C-E00C-482C-8E56-F851A40513BB", "{F19DCE2C-E00C-482C-8E56-F851A40513BB",
                           "{F19DCE2C-E00C-482C-8E56-F851A40513B}", "{F19DCE2CE-00C-482C-8E56-F851A40513BB}",
                           "{G19DCE2C-E00C-482C-8E56-F851A40513BB}", "{F19DCE2C-E00C-482C-8E56-F851A40513BBB}",
                           "{F19DCE2C+E00C-482C-8E56-F851A40513BB}", "{ 19DCE2C-E00C-482C-8E56-F851A40513BB}"}) {
    EXPECT_FALSE(parse_guid(std::string_view(text)).has_value()) << text;
  }
  // A wide character whose low byte is a hex digit is not one.
  std::u16string wide = u"{F19DCE2C-E00C-482C-8E56-F851A40513BB}";
  wide[1] = static_cast<char16_t>(0x0146);
  EXPECT_FALSE(parse_guid(std::u16string_view(wide)).has_value());
}

TEST(ComGuid, StringFromGuid2NeedsRoomForTheNull) {
  char16_t buf[40];
  std::memset(buf, 0xAB, sizeof buf);
  EXPECT_EQ(StringFromGUID2(kProvider, buf, 38), 0);
  EXPECT_EQ(StringFromGUID2(kProvider, nullptr, 40), 0);
  EXPECT_EQ(StringFromGUID2(kProvider, buf, 39), 39);
  EXPECT_EQ(std::u16string(buf), u"{F19DCE2C-E00C-482C-8E56-F851A40513BB}");
}

TEST(ComHresult, ValuesAndConversions) {
  EXPECT_EQ(static_cast<std::uint32_t>(E_INVALIDARG), 0x80070057u);
  EXPECT_EQ(static_cast<std::uint32_t>(REGDB_E_CLASSNOTREG), 0x80040154u);
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
  EXPECT_EQ(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)), 0x80070032u);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
  // Already an HRESULT: unchanged.
  EXPECT_EQ(HRESULT_FROM_WIN32(static_cast<DWORD>(E_FAIL)), E_FAIL);
  EXPECT_EQ(static_cast<std::uint32_t>(HRESULT_FROM_NT(static_cast<NTSTATUS>(0xC00000BBu))), 0xD00000BBu);
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  EXPECT_TRUE(FAILED(E_UNEXPECTED));
}

// A counted object standing in for a registered class.
class Counted final : public IClassFactory {
public:
  explicit Counted(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT CreateInstance(IUnknown*, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT LockServer(BOOL) override { return S_OK; }

private:
  ~Counted() { --alive_; }
  std::atomic<int>& alive_;
  std::atomic<ULONG> refs_{1};
};

TEST(ComClassTable, UnregisteredClassIsNotRegisteredAndOutIsCleared) {
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(CoCreateInstance(kProvider, nullptr, CLSCTX_ALL, IID_IUnknown, &out), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CoCreateInstance(kProvider, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);
}

TEST(ComClassTable, RegisteredClassIsCreatedUntilUnregistered) {
  std::atomic<int> alive{0};
  {
    ScopedComClass reg(kProvider, [&](IUnknown* outer, REFIID riid, void** out) -> HRESULT {
      if (outer != nullptr) return CLASS_E_NOAGGREGATION;
      auto* obj = new Counted(alive);
      const HRESULT hr = obj->QueryInterface(riid, out);
      obj->Release();
      return hr;
    });
    void* out = nullptr;
    ASSERT_EQ(CoCreateInstance(kProvider, nullptr, CLSCTX_ALL, IID_IClassFactory, &out), S_OK);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(alive.load(), 1);
    static_cast<IClassFactory*>(out)->Release();
    EXPECT_EQ(alive.load(), 0);
    EXPECT_EQ(CoCreateInstance(kProvider, nullptr, CLSCTX_ALL, IID_ICredentialProvider, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(alive.load(), 0);
    // Only in-process servers exist here.
    EXPECT_EQ(CoCreateInstance(kProvider, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &out), REGDB_E_CLASSNOTREG);
  }
  void* out = nullptr;
  EXPECT_EQ(CoCreateInstance(kProvider, nullptr, CLSCTX_ALL, IID_IUnknown, &out), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(unregister_com_class(kProvider));
  EXPECT_FALSE(register_com_class(kProvider, nullptr));
}

TEST(ComTaskMemory, LiveCountFollowsAllocAndFreeAndStrDupCopies) {
  const long before = co_task_mem_live_count();
  void* zero = CoTaskMemAlloc(0);
  ASSERT_NE(zero, nullptr);
  PWSTR copy = nullptr;
  ASSERT_EQ(SHStrDupW(u"Connect badge", &copy), S_OK);
  EXPECT_EQ(std::u16string(copy), u"Connect badge");
  EXPECT_EQ(co_task_mem_live_count(), before + 2);
  CoTaskMemFree(copy);
  CoTaskMemFree(zero);
  CoTaskMemFree(nullptr);
  EXPECT_EQ(co_task_mem_live_count(), before);

  PWSTR out = reinterpret_cast<PWSTR>(0x1);
  EXPECT_EQ(SHStrDupW(nullptr, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(SHStrDupW(u"x", nullptr), E_INVALIDARG);
  EXPECT_EQ(co_task_mem_live_count(), before);
}

TEST(ComWipe, ZeroesExactlyTheGivenBytes) {
  unsigned char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  SecureZeroMemory(buf + 2, 4);
  const unsigned char want[8] = {1, 2, 0, 0, 0, 0, 7, 8};
  EXPECT_EQ(std::memcmp(buf, want, sizeof buf), 0);
  SecureZeroMemory(nullptr, 4);  // harmless
}

TEST(ComBitmap, SidesAreBoundedAndLiveCountFollowsDelete) {
  const long before = dib_live_count();
  std::uint32_t* bits = reinterpret_cast<std::uint32_t*>(0x1);
  for (auto [w, h] : {std::pair{0, 10}, {10, 0}, {-1, 10}, {DIB_MAX_SIDE + 1, 1}}) {
    EXPECT_EQ(CreateDibSection32(w, h, &bits), nullptr);
    EXPECT_EQ(bits, nullptr);
  }
  HBITMAP bmp = CreateDibSection32(3, 2, &bits);
  ASSERT_NE(bmp, nullptr);
  ASSERT_EQ(bits, bmp->pixels.data());
  EXPECT_EQ(bmp->pixels.size(), 6u);
  EXPECT_EQ(dib_live_count(), before + 1);
  EXPECT_EQ(DeleteObject(bmp), TRUE);
  EXPECT_EQ(DeleteObject(nullptr), FALSE);
  EXPECT_EQ(dib_live_count(), before);
}

}  // namespace
}  // namespace talvenor::platform
