// The test data of problems in PostgreSQL: a row of problem_test_data per problem (its size)
// and its bytes in pieces of at most models::kTestDataChunkBytes in problem_test_chunks,
// numbered from 0. Pieces travel as hexadecimal text (the pool binds text parameters).
//
// A draft writes its pieces inside its own transaction, which also inserts the problem when
// it commits: a creation that fails, or a process that dies, leaves nothing behind once the
// server has rolled the transaction back. For the storage package only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/models/judge.h"
#include "internal/services/problem_storage.h"
#include "internal/storage/pg/pool.h"

namespace tester::storage {

// A draft on a transaction just begun.
std::unique_ptr<services::ProblemDraft> NewProblemDraft(std::unique_ptr<pg::Tx> tx);

// The reader of test data row dataId of size bytes; each piece is one statement on the pool.
std::unique_ptr<models::TestDataReader> NewTestDataReader(std::shared_ptr<pg::Pool> db,
                                                          std::int32_t problemId,
                                                          std::int64_t dataId, std::int64_t size);

// Bytes as lower-case hexadecimal digits, and back (std::nullopt for anything else).
std::string HexEncode(std::string_view bytes);
std::optional<std::string> HexDecode(std::string_view hex);

}  // namespace tester::storage
