# Shared by the fuzz scripts (sourced, not run): builds a libFuzzer target
# from SOURCES with CXXFLAGS into OUT, replays REGRESSIONS, then fuzzes for
# RUN_SECONDS (none when 0).
#
#   fuzz_run NAME SEED_CORPUS [extra libFuzzer flags...]
#
# The caller sets ROOT, RUN_SECONDS, CXX, CXXFLAGS, OUT, REGRESSIONS, SOURCES
# and FUZZ_SCRIPT (its own path: a change to it rebuilds every object).

# An object is rebuilt when it is missing or anything it was built from (its
# dependency file lists the source and every header) is newer; two at a time.
compile() {
  local src=$1 obj dep f stale=0
  obj=$OUT/obj/$(basename "${src%.cpp}").o
  dep=${obj%.o}.d
  if [[ ! -f $obj || ! -f $dep || $FUZZ_SCRIPT -nt $obj ]]; then
    stale=1
  else
    # shellcheck disable=SC2013 # a dependency file is a list of words
    for f in $(sed -e 's/^[^:]*://' -e 's/\\$//' "$dep"); do
      if [[ $f -nt $obj ]]; then
        stale=1
        break
      fi
    done
  fi
  if ((stale)); then
    echo "  CXX $(basename "$src")"
    "$CXX" @"$OUT/cxxflags.rsp" -MMD -MF "$dep" -c "$src" -o "$obj"
  fi
}

fuzz_run() {
  local name=$1 seeds=$2
  shift 2
  mkdir -p "$OUT/obj" "$OUT/corpus" "$REGRESSIONS"
  export -f compile
  export CXX OUT FUZZ_SCRIPT
  printf '"%s"\n' "${CXXFLAGS[@]}" >"$OUT/cxxflags.rsp.new"
  if ! cmp -s "$OUT/cxxflags.rsp.new" "$OUT/cxxflags.rsp"; then
    mv "$OUT/cxxflags.rsp.new" "$OUT/cxxflags.rsp"
    rm -f "$OUT"/obj/*.o
  fi
  echo "Building $name with $CXX"
  # shellcheck disable=SC2016 # $1 is expanded by the inner shell
  printf '%s\n' "${SOURCES[@]}" | xargs -P 2 -I{} bash -c 'compile "$1"' _ {}
  local objects=() src
  for src in "${SOURCES[@]}"; do objects+=("$OUT/obj/$(basename "${src%.cpp}").o"); done
  local relink=0 obj
  for obj in "${objects[@]}"; do [[ $obj -nt $OUT/$name ]] && relink=1; done
  if [[ ! -f $OUT/$name ]] || ((relink)); then
    "$CXX" "${CXXFLAGS[@]}" "${objects[@]}" -o "$OUT/$name"
  fi

  shopt -s nullglob
  local known=("$REGRESSIONS"/*)
  if ((${#known[@]} > 0)); then
    echo "Replaying ${#known[@]} regression input(s)"
    "$OUT/$name" -runs=1 "${known[@]}"
  fi

  # libFuzzer takes 0 s as no limit; here it means no fuzzing.
  ((RUN_SECONDS > 0)) || return 0
  echo "Fuzzing for $RUN_SECONDS s"
  "$OUT/$name" -max_total_time="$RUN_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$@" \
    -artifact_prefix="$REGRESSIONS/" "$OUT/corpus" "$seeds"
}
