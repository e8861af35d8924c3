// The JSON documents of `list --json` and `size --json`, written with nlohmann-json. Every name is
// given exactly: "name" holds it as UTF-8 (each ill-formed part replaced by U+FFFD), and where
// that is not the name itself, "name_hex" holds its bytes.
#ifndef TARNVIK_INSPECT_JSON_OUTPUT_HPP
#define TARNVIK_INSPECT_JSON_OUTPUT_HPP

#include "image_file.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace tarnvik_inspect {

// Keys stay in the order they are set, so that a document reads as the table does.
using Json = nlohmann::ordered_json;

// "name", and "name_hex" unless the name is valid UTF-8, set in `object`.
void PutName(const char* pName, std::size_t length, Json* pObject);

// What every document begins with: the image's path, where the image begins in it, its size.
Json DescribeImage(const LoadedImage& image);

// The document, indented, and a line feed on standard output; false when it could not be written.
bool PrintJson(const Json& document);

// `list --json`: the image and one object per entry in table order, with its size and offset.
int ListImageAsJson(const LoadedImage& image);

} // namespace tarnvik_inspect

#endif
