// REGO_RETURN_IF_ERROR(expr): returns the error that expr yields, if any, from the enclosing
// function, which must itself return errors::Err. Nothing aborts: this is early return only.
#pragma once

#define REGO_RETURN_IF_ERROR(expr)                 \
  do {                                             \
    if (auto rego_err_ = (expr)) return rego_err_; \
  } while (0)
