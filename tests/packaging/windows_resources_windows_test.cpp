// vorlane.exe as Windows starts it: the manifest and version resources that
// windres links into it. This test program links the same resources, so what
// the manifest does to a process shows here.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string manifest_of(HMODULE module) {
  HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  if (found == nullptr) return {};
  HGLOBAL loaded = ::LoadResource(module, found);
  const auto* bytes = static_cast<const char*>(::LockResource(loaded));
  return bytes == nullptr ? std::string() : std::string(bytes, ::SizeofResource(module, found));
}

// The build's vorlane.exe, or $VORLANE_EXE (the copy beside this test on a Windows machine).
std::wstring shipped_exe() {
  if (const wchar_t* given = ::_wgetenv(L"VORLANE_EXE"); given != nullptr && *given != L'\0') return given;
  const std::string path = VORLANE_SHIPPED_EXE;
  return std::wstring(path.begin(), path.end());
}

// Under Wine with LC_ALL=zh_CN.UTF-8 (as ctest runs this) a program without the
// manifest gets code page 936, and the system's messages come as GBK bytes.
TEST(WindowsResources, TheCodePageIsUtf8WhateverTheSystemLocale) {
  EXPECT_EQ(::GetACP(), 65001u);
  char text[512] = {};
  const DWORD size = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                      ERROR_FILE_NOT_FOUND, 0, text, sizeof text, nullptr);
  ASSERT_GT(size, 0u);
  const int wide = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(size), nullptr, 0);
  EXPECT_GT(wide, 0) << "not UTF-8: " << text;
}

TEST(WindowsResources, TheShippedProgramCarriesTheManifestAndItsVersion) {
  HMODULE exe = ::LoadLibraryExW(shipped_exe().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr) << ::GetLastError();
  const std::string manifest = manifest_of(exe);
  ::FreeLibrary(exe);
  EXPECT_EQ(manifest, manifest_of(::GetModuleHandleW(nullptr)));
  for (const char* wanted : {">UTF-8</activeCodePage>", ">true</longPathAware>", "level=\"asInvoker\"",
                             "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
    EXPECT_NE(manifest.find(wanted), std::string::npos) << wanted << " is not in\n" << manifest;
  }

  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(shipped_exe().c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(shipped_exe().c_str(), 0, size, info.data()));
  wchar_t* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\ProductVersion",
                               reinterpret_cast<void**>(&value), &length));
  const std::string version = VORLANE_VERSION;
  EXPECT_EQ(std::wstring(value), std::wstring(version.begin(), version.end()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

}  // namespace
