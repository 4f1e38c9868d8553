// The rows of the journal that may be sends an earlier run left
// "dispatched": a delivery's reference is its route word, "-" and the draft
// id, and the state is read from the record's JSON (a record that is no JSON
// is not one). The journal keeps a partial index over exactly these rows,
// so the start's settling reads them without a pass over the table; its
// query repeats the condition word for word, which is how SQLite knows the
// index serves it.
#pragma once

#define KIV_DISPATCHED_SEND_ROWS                                                 \
  "(substr(reference,1,5)='smtp-' OR substr(reference,1,7)='center-') AND CASE " \
  "WHEN json_valid(record) THEN json_extract(record,'$.state')='dispatched' ELSE 0 END"
