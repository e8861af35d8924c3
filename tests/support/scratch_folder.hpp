// A scratch folder for one test: made fresh under the system's temporary folder, removed with all
// it holds when the test is done with it.
#ifndef TARNVIK_TESTS_SUPPORT_SCRATCH_FOLDER_HPP
#define TARNVIK_TESTS_SUPPORT_SCRATCH_FOLDER_HPP

#include <string>

namespace tarnvik_test {

class TempTree {
  public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& Root() const { return root_; }
    std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

    // Creates the file (and any folders on its way) holding exactly `contents`.
    void WriteFile(const std::string& relative, const std::string& contents) const;
    void MakeDirectory(const std::string& relative) const;
    void Remove(const std::string& relative) const;
    void Rename(const std::string& from, const std::string& to) const;

  private:
    std::string root_;
};

} // namespace tarnvik_test

#endif
