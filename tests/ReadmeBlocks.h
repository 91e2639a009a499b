#pragma once

// The README's code blocks, which the tests run as they stand.

#include <fstream>
#include <string>
#include <vector>

// The fenced blocks in `language` of the README section titled `title` (its
// "## " heading), in order.
inline std::vector<std::string> readmeBlocks(const std::string& title,
                                             const std::string& language = "sh") {
  std::ifstream readme(std::string(PELMORA_SOURCE_DIR) + "/README.md");
  std::vector<std::string> blocks;
  std::string line;
  bool inSection = false;
  bool inBlock = false;
  while (std::getline(readme, line)) {
    if (inBlock) {
      if (line == "```") {
        inBlock = false;
      } else {
        blocks.back() += line + "\n";
      }
    } else if (line.rfind("## ", 0) == 0) {
      inSection = line == "## " + title;
    } else if (inSection && line == "```" + language) {
      inBlock = true;
      blocks.emplace_back();
    }
  }
  return blocks;
}
