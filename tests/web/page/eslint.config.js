// Lint of the bundled page (www/) and of these tests. Outside text reaches the page only as
// text: markup sinks are forbidden outright, whatever they would be given.
import js from "@eslint/js";
import globals from "globals";

const markupSinks = [
  { selector: "MemberExpression[property.name=/^(innerHTML|outerHTML)$/]", message: "Use textContent or $(): no markup from data." },
  { selector: "CallExpression[callee.property.name=/^(insertAdjacentHTML|write|writeln|createContextualFragment|setHTMLUnsafe|parseHTMLUnsafe)$/]", message: "No markup from data." },
  { selector: "CallExpression[callee.name=/^(eval|Function|setTimeout|setInterval)$/] > Literal:first-child", message: "No code from strings." },
  { selector: "NewExpression[callee.name='Function']", message: "No code from strings." },
  { selector: "Property[key.name=/^(innerHTML|outerHTML|srcdoc)$/]", message: "No markup through properties." },
];

export default [
  js.configs.recommended,
  {
    files: ["www/**/*.js"],
    languageOptions: { sourceType: "script", ecmaVersion: 2022, globals: { ...globals.browser } },
    rules: {
      "no-restricted-syntax": ["error", ...markupSinks],
      "no-implied-eval": "error",
      "no-eval": "error",
      // $, numInput, cfgRow, act, showView and refreshAll are the page's globals for "/secret".
      "no-unused-vars": ["error", { caughtErrors: "none", varsIgnorePattern: "^(\\$|numInput|cfgRow|act|showView|refreshAll|WEB_VERSIE|scopeTimer)$" }],
    },
  },
  {
    files: ["tests/web/page/**/*.mjs", "bench/**/*.mjs"],
    languageOptions: { sourceType: "module", ecmaVersion: 2022, globals: { ...globals.node, ...globals.browser } },
    rules: { "no-restricted-syntax": ["error", ...markupSinks.slice(0, 2)], "no-unused-vars": ["error", { caughtErrors: "none" }] },
  },
];
