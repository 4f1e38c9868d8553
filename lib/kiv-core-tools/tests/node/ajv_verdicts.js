// Reference verdicts for the differential test: reads cases
// [{schema, instances}] and writes [{compiled, error?, valid: [bool]}]
// as decided by ajv in draft 2020-12 mode with format assertion on.
"use strict";
const fs = require("fs");
const Ajv2020 = require("ajv/dist/2020");
const addFormats = require("ajv-formats");

const [inPath, outPath] = process.argv.slice(2);
const cases = JSON.parse(fs.readFileSync(inPath, "utf8"));
// Building an instance costs tens of milliseconds, so cases share one until
// a case would clash with identifiers an earlier case registered; ajv then
// refuses it as a duplicate and the case is compiled again in a fresh one.
function freshAjv() {
  const ajv = new Ajv2020({ strict: false, validateFormats: true, logger: false });
  addFormats(ajv);
  return ajv;
}
let ajv = freshAjv();
const verdicts = cases.map((c) => {
  let validate;
  try {
    validate = ajv.compile(c.schema);
  } catch (first) {
    ajv = freshAjv();
    try {
      validate = ajv.compile(c.schema);
    } catch (e) {
      ajv = freshAjv();
      return { compiled: false, error: String(e.message) };
    }
  }
  return {
    compiled: true,
    // null: ajv threw while validating (for example on deep recursion).
    valid: c.instances.map((instance) => {
      try {
        return validate(instance);
      } catch (e) {
        return null;
      }
    }),
  };
});
fs.writeFileSync(outPath, JSON.stringify(verdicts));
