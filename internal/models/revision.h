// Revisions of a problem: immutable versions made by importing a package, whose files are
// addressed by the SHA-256 of their bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/models/testgroup.h"
#include "internal/models/time.h"

namespace tester::models {

// How a package lays out its files (the numbers are the protocol's).
enum class PackageFormat : std::int32_t { Unspecified = 0, Kattis = 1, Polygon = 2 };

enum class TestKind : std::int32_t { Unspecified = 0, Sample = 1, Secret = 2 };

enum class ProgramRole : std::int32_t {
  Unspecified = 0,
  Checker = 1,
  InputValidator = 2,
  Interactor = 3,
  Solution = 4,
};

// A file of a revision: its path in the package ('/'-separated, relative) and its content.
struct FileRef {
  std::string path;
  std::string sha256;  // lowercase hex
  std::int64_t size = 0;

  friend bool operator==(const FileRef&, const FileRef&) = default;
};

struct RevisionTest {
  std::string name;
  TestKind kind = TestKind::Secret;
  std::string group;
  FileRef input;
  std::optional<FileRef> answer;
  std::string description;
};

struct RevisionGroup {
  std::string name;
  TestingStrategy strategy = CompleteGroupTS;
  double points = 0;
  std::int32_t testAmount = 0;
};

struct Program {
  ProgramRole role = ProgramRole::Unspecified;
  std::string name;
  std::string language;
  std::vector<FileRef> files;  // in path order
  std::string tag;
};

struct Statement {
  std::string language;
  std::string name;
  FileRef source;
  std::string html;
};

// What a revision holds besides its summary.
struct RevisionContent {
  std::vector<RevisionGroup> groups;  // in judging order
  std::vector<RevisionTest> tests;    // in judging order
  std::vector<Program> programs;
  std::vector<Statement> statements;
  std::vector<FileRef> attachments;
  std::vector<FileRef> files;  // every file, in path order
  // The problem's own name when the statements give none (Kattis' name without language).
  std::string name;
};

struct RevisionSummary {
  std::int32_t problemId = 0;
  std::int32_t number = 0;
  Time createdAt;
  std::string message;
  PackageFormat format = PackageFormat::Unspecified;
  std::string manifestSha256;
  bool active = false;
  std::int32_t timeLimit = 0;    // milliseconds
  std::int32_t memoryLimit = 0;  // MiB
  std::int64_t size = 0;
};

// A revision never changes once stored: its content is shared by every reader of it (a
// kept revision is answered without copying what it holds), and never null.
struct Revision {
  RevisionSummary summary;
  std::shared_ptr<const RevisionContent> content = std::make_shared<const RevisionContent>();
};

// Who may see a file of a revision: samples, statements and attachments may be read with the
// right "read"; every other file needs "read_tests".
enum class FileAccess : std::int32_t { Tests = 0, Public = 1 };

}  // namespace tester::models
