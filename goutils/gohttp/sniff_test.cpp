/*
 * Checks DetectContentType through a table of inputs and expected types, then checks the length
 * limit separately. The table covers signatures that match, near misses that must fall through to
 * text, and data left to the final binary scan.
 */
#include "goutils/gohttp/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(Sniff, UnknownTypeRules) {
  struct Case {
    // A std::string built with the s suffix keeps its zero bytes, which the UTF-16 and MP4 cases
    // need. The gzip case has no suffix and so ends before its zero, leaving just the three
    // signature bytes.
    std::string data;
    const char* type;
  } cases[] = {
      {"<div>a</div>", "text/html; charset=utf-8"},
      {"<a href=x>", "text/html; charset=utf-8"},
      {" \r\n<HTML>", "text/html; charset=utf-8"},
      {"<!DOCTYPE html>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<divx", "text/plain; charset=utf-8"},  // no tag-terminating byte
      {"<table", "text/plain; charset=utf-8"},  // too short for the terminator
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"[2024-05-06 07:08:09]started\n", "text/plain; charset=utf-8"},
      {"{\"code\":0}", "text/plain; charset=utf-8"},
      {"中文行\n", "text/plain; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\x89PNG\x0D\x0A\x1A\x0A....", "image/png"},
      {"GIF89a...", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"\x1F\x8B\x08\x00", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"\x00\x00\x00\x18\x66\x74\x79\x70\x6D\x70\x34\x32\x00\x00\x00\x00\x69\x73\x6F\x6D\x6D\x70\x34\x32"s,
       "video/mp4"},
      {"abc\x01", "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  // The input is printed on failure, since the table rows have no names.
  for (const Case& c : cases) EXPECT_EQ(gohttp::DetectContentType(c.data), c.type) << c.data;
  // Only the first 512 bytes count.
  EXPECT_EQ(gohttp::DetectContentType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
}

}  // namespace
