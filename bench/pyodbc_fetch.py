"""The script an administrator would write instead of the connector: pyodbc's fetchall() and
json.dumps of a reply with the same members, through the same driver.

    /usr/bin/python3 bench/pyodbc_fetch.py CONNECTION_STRING QUERY

Prints one line: "rows=N seconds=S bytes=B" (S from the execution to the encoded reply).
Run by bench_large_result; usable alone.
"""
import json
import sys
import time

import pyodbc


def main():
    connection_string, query = sys.argv[1], sys.argv[2]
    conn = pyodbc.connect(connection_string, autocommit=False)
    start = time.perf_counter()
    cursor = conn.cursor()
    cursor.execute(query)
    columns = [d[0] for d in cursor.description]
    rows = cursor.fetchall()
    reply = json.dumps({"id": 1, "response": {"success": True, "rowcount": cursor.rowcount,
                                              "columns": columns, "data": [list(r) for r in rows]}})
    conn.commit()
    seconds = time.perf_counter() - start
    print(f"rows={len(rows)} seconds={seconds:.4f} bytes={len(reply)}")


if __name__ == "__main__":
    main()
