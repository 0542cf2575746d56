// get_schema on the T-SQL server: the catalog queries, the counts and the column rules for real.
#include <gtest/gtest.h>

#include "database/sqlserver_executor.h"
#include "support/log_capture.h"
#include "database/tsql/tsql_fixture.h"

namespace lmc {
namespace {

using SchemaTsql = test::TsqlTest;

// The tables are created in a different order from the expected one, which is by schema and then
// by name: "odd name.with dot" comes before "order_lines".
TEST_F(SchemaTsql, DescribesEveryBaseTableWithItsColumnsKeysAndCount) {
  const std::string db = new_database();
  // T-SQL wants CREATE SCHEMA in a batch of its own, and likewise CREATE VIEW below, hence the
  // separate calls.
  exec(db, "CREATE SCHEMA sales");
  // The columns cover an identity key, a sized string, an unlimited string and a default. This
  // table must come first because the two sales tables refer to it.
  exec(db, "CREATE TABLE dbo.customers (id int IDENTITY(1,1) PRIMARY KEY, name nvarchar(50) NOT NULL, "
           "note varchar(max) NULL, created date DEFAULT '2020-01-01')");
  // Both columns of the composite key must be reported as primary key. No row is ever inserted
  // here, which gives the count of 0.
  exec(db, "CREATE TABLE sales.order_lines (order_id int NOT NULL, line_no smallint NOT NULL, "
           "customer_id int NULL REFERENCES dbo.customers(id), price decimal(10,2) DEFAULT 0, "
           "PRIMARY KEY (order_id, line_no))");
  // A dot in the name: resolved through the quoted two-part name, identity and foreign key are
  // still found.
  exec(db, "CREATE TABLE [sales].[odd name.with dot] ([a col] int REFERENCES dbo.customers(id), "
           "id int IDENTITY(5, 1))");
  // A view beside the tables, which must not appear in the result.
  exec(db, "CREATE VIEW dbo.v_customers AS SELECT id FROM dbo.customers");
  // The identity column numbers these rows from 1, so the insert below can refer to customer 1 and
  // must come after this one.
  exec(db, "INSERT INTO dbo.customers (name) VALUES ('a'), ('b'), ('c')");
  exec(db, "INSERT INTO sales.[odd name.with dot] ([a col]) VALUES (1)");

  SQLServerExecutor executor;
  test::LogCapture log;
  const Json r = executor.get_schema(login(db));
  // Lengths are given for character types only, in characters: nvarchar(50) gives 50, and
  // varchar(max) gives -1. Precision is given for numbers only: 10 for int, 5 for smallint, 10 for
  // decimal(10,2). A foreign key names its target table without the schema, and an identity column
  // does not count as having a default.
  const Json expected = Json::parse(R"({"success": true, "tables": [
    {"schema": "dbo", "name": "customers", "columns": [
      {"name": "id", "type": "int", "maxLength": null, "precision": 10, "nullable": false, "isPrimaryKey": true,
       "foreignKeyTable": null, "isIdentity": true, "hasDefault": false},
      {"name": "name", "type": "nvarchar", "maxLength": 50, "precision": null, "nullable": false, "isPrimaryKey": false,
       "foreignKeyTable": null, "isIdentity": false, "hasDefault": false},
      {"name": "note", "type": "varchar", "maxLength": -1, "precision": null, "nullable": true, "isPrimaryKey": false,
       "foreignKeyTable": null, "isIdentity": false, "hasDefault": false},
      {"name": "created", "type": "date", "maxLength": null, "precision": null, "nullable": true, "isPrimaryKey": false,
       "foreignKeyTable": null, "isIdentity": false, "hasDefault": true}],
     "rowCount": 3},
    {"schema": "sales", "name": "odd name.with dot", "columns": [
      {"name": "a col", "type": "int", "maxLength": null, "precision": 10, "nullable": true, "isPrimaryKey": false,
       "foreignKeyTable": "customers", "isIdentity": false, "hasDefault": false},
      {"name": "id", "type": "int", "maxLength": null, "precision": 10, "nullable": false, "isPrimaryKey": false,
       "foreignKeyTable": null, "isIdentity": true, "hasDefault": false}],
     "rowCount": 1},
    {"schema": "sales", "name": "order_lines", "columns": [
      {"name": "order_id", "type": "int", "maxLength": null, "precision": 10, "nullable": false, "isPrimaryKey": true,
       "foreignKeyTable": null, "isIdentity": false, "hasDefault": false},
      {"name": "line_no", "type": "smallint", "maxLength": null, "precision": 5, "nullable": false, "isPrimaryKey": true,
       "foreignKeyTable": null, "isIdentity": false, "hasDefault": false},
      {"name": "customer_id", "type": "int", "maxLength": null, "precision": 10, "nullable": true, "isPrimaryKey": false,
       "foreignKeyTable": "customers", "isIdentity": false, "hasDefault": false},
      {"name": "price", "type": "decimal", "maxLength": null, "precision": 10, "nullable": true, "isPrimaryKey": false,
       "foreignKeyTable": null, "isIdentity": false, "hasDefault": true}],
     "rowCount": 0}],
    "database": ")" + db + R"("})");
  EXPECT_EQ(r, expected) << r.dump(1);
  EXPECT_EQ(r.dump(), expected.dump()) << "members in their order";
  // Checked before the second extraction below, since the comparison allows just one request line.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO - Schema request: server='" + server() + "' database='" + db +
                                                  "' windows_auth=False"});
  // The connection stays in the cache, and a second extraction reuses it.
  EXPECT_EQ(executor.cached_connection_count(), 1u);
  // The login is built anew with the same values, and the count afterwards stays at 1.
  EXPECT_EQ(executor.get_schema(login(db)), expected);
  EXPECT_EQ(executor.cached_connection_count(), 1u);
}

// The view makes sure that the database is not simply empty. "tables" must be there as an empty
// array, and the request still counts as a success.
TEST_F(SchemaTsql, DatabaseWithoutBaseTablesHasNoTables) {
  const std::string db = new_database();
  exec(db, "CREATE VIEW dbo.only_a_view AS SELECT 1 AS one");
  SQLServerExecutor executor;
  EXPECT_EQ(executor.get_schema(login(db)).dump(),
            R"({"success":true,"tables":[],"database":")" + db + R"("})");
}

// A failed extraction answers with two members only, success and error. Unlike discover_databases,
// it adds no empty list, so a caller must check "success" before reading "tables".
TEST_F(SchemaTsql, FailureGivesTheErrorAndNoTables) {
  SQLServerExecutor executor;
  test::LogCapture log;
  // The master database exists, so the refusal can only come from the wrong password.
  ConnectionParams refused = login("master");
  refused.password = "wrong";
  const Json r = executor.get_schema(refused);
  ASSERT_EQ(r.size(), 2u) << r.dump();
  EXPECT_EQ(r["success"], false);
  const std::string error = r["error"].get<std::string>();
  EXPECT_NE(error.find("18456"), std::string::npos) << error;  // SQL Server's number for a refused login
  // The log must carry the same error text as the reply.
  EXPECT_TRUE(log.contains("ERROR - Schema extraction error: " + error)) << log.lines().size();
}

}  // namespace
}  // namespace lmc
