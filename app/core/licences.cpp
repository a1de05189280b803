/*
 * Collects licence entries from registered callbacks and holds the texts for the data that ships
 * with the app. LicenceRegistry::add only stores a callback; entries runs them and joins their
 * results. shippedDataLicences has the shape of a source but is not registered here, so the
 * registry gives its entries only once it has been passed to add.
 */
#include "app/core/licences.h"

namespace kalo::app {
namespace {

// A local static is built on first use, so add works even from another file's static initialiser,
// whatever order those run in.
std::vector<LicenceRegistry::Source>& sources() {
  static std::vector<LicenceRegistry::Source> list;
  return list;
}

}  // namespace

void LicenceRegistry::add(Source source) { sources().push_back(std::move(source)); }

// Nothing is cached: each call runs the sources again in the order they were added, and duplicates
// stay. A source must not call add, which could reallocate the list during the loop.
std::vector<LicenceEntry> LicenceRegistry::entries() {
  std::vector<LicenceEntry> out;
  for (const Source& source : sources()) {
    for (LicenceEntry& entry : source()) out.push_back(std::move(entry));
  }
  return out;
}

void LicenceRegistry::clearForTests() { sources().clear(); }

std::vector<LicenceEntry> shippedDataLicences() {
  // The first text carries its own line breaks; the second is one long line, left for the page to
  // wrap.
  return {
      {QStringLiteral("flag-icons"),
       QStringLiteral("The MIT License (MIT)\n"
                      "\n"
                      "Copyright (c) 2013 Panayiotis Lipiridis\n"
                      "\n"
                      "Permission is hereby granted, free of charge, to any person obtaining a copy\n"
                      "of this software and associated documentation files (the \"Software\"), to deal\n"
                      "in the Software without restriction, including without limitation the rights\n"
                      "to use, copy, modify, merge, publish, distribute, sublicense, and/or sell\n"
                      "copies of the Software, and to permit persons to whom the Software is\n"
                      "furnished to do so, subject to the following conditions:\n"
                      "\n"
                      "The above copyright notice and this permission notice shall be included in all\n"
                      "copies or substantial portions of the Software.\n"
                      "\n"
                      "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR\n"
                      "IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,\n"
                      "FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE\n"
                      "AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER\n"
                      "LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,\n"
                      "OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE\n"
                      "SOFTWARE.")},
      {QStringLiteral("GeoNames"),
       QStringLiteral("City data come from GeoNames (https://www.geonames.org/) and are licensed under "
                      "Creative Commons Attribution 4.0 (CC BY 4.0, "
                      "https://creativecommons.org/licenses/by/4.0/). Region and country outlines come from "
                      "Natural Earth (https://www.naturalearthdata.com/) and are in the public domain.")},
  };
}

}  // namespace kalo::app
