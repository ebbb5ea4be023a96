// Time to build one job's decoding graph (HCLG) through the engine, for the longest reference
// job: 100 builds, mean milliseconds per graph. Every alignment attempt builds one.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "engine/ExternalDataDirectory.h"
#include "engine/Grammar.h"
#include "engine/Resources.h"
#include "engine/Word.h"

using namespace QuorvaleTextAudioAlignment;

namespace {

const int kBuilds = 100;

// A missing words.txt gives an empty list, so that entry never becomes the longest.
std::vector<std::string> tokensOf(const std::string &jobDir) {
  std::ifstream in(jobDir + "/words.txt");
  std::vector<std::string> tokens;
  for (std::string token; in >> token;) tokens.push_back(token);
  return tokens;
}

}  // namespace

int main() {
  const std::string shared = QUORVALE_SHARED_DIR;
  const std::string jobsDir = shared + "/reference/jobs";
  std::string longest;
  std::vector<std::string> longestTokens;
  DIR *dir = opendir(jobsDir.c_str());
  if (dir == nullptr) {
    std::cerr << "No reference jobs in " << jobsDir << "\n";
    return 1;
  }
  while (dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::vector<std::string> tokens = tokensOf(jobsDir + "/" + name);
    // On equal token counts the smaller name wins, so the choice does not depend on readdir order;
    // jobs "b" and "a" with 40 tokens each pick "a". Zero-token entries never replace the empty
    // start, because no name is less than "".
    if (tokens.size() > longestTokens.size() ||
        (tokens.size() == longestTokens.size() && name < longest)) {
      longest = name;
      longestTokens = tokens;
    }
  }
  closedir(dir);

  // The data directory must be set before the resources are loaded.
  ExternalDataDirectory::getInstance() = shared + "/reference/model";
  Resources::getInstance()->loadExternalAlignmentData();
  std::vector<Word> words;
  for (const std::string &token : longestTokens) words.push_back(WordFromString(token));

  size_t states = 0;
  const auto start = std::chrono::steady_clock::now();
  // The states are summed so that each build's result is used. The printed count is the integer
  // mean over all builds.
  for (int i = 0; i < kBuilds; ++i) states += Grammar::getInstance().buildHCLGWithWords(words).NumStates();
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;

  std::cout << "HCLG of " << longest << " (" << words.size() << " words, "
            << states / kBuilds << " states): " << elapsed.count() / kBuilds
            << " ms per graph, mean of " << kBuilds << " builds\n";
  return 0;
}
