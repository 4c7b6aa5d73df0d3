# local_gateway in a container: `docker run --rm -p 8080:8080 IMAGE [OPTIONS]` (or podman);
# options such as --inspect go to the server.
#   docker build -t local-gateway .                          the Release server
#   docker build --build-arg RUN_TESTS=1 -t local-gateway .  also builds and runs the tests

# Build stage: the same packages and build as on a developer's Debian 12.
FROM debian:12 AS build
ARG RUN_TESTS=0
WORKDIR /src
COPY . .
RUN if [ "$RUN_TESTS" = 1 ]; then scripts/install-deps.sh; else scripts/install-deps.sh server; fi \
 && if [ "$RUN_TESTS" = 1 ]; then tests=ON; else tests=OFF; fi \
 && cmake -S . -B /build -DCMAKE_BUILD_TYPE=Release -DLG_TESTS=$tests -DLG_BENCH=OFF >/dev/null \
 && cmake --build /build -j"$(nproc)" \
 && cmake --install /build --prefix /out --strip
# The tests bind port 8080 of the build's network: build the tests in a build that has a
# network of its own (the default), not with --network=host.
RUN if [ "$RUN_TESTS" = 1 ]; then ctest --test-dir /build --output-on-failure -j"$(nproc)"; fi

# Runtime stage: the binary alone; the shared libraries it links (the C++ runtime and
# libc) are all in the base image.
FROM debian:12-slim
RUN useradd --system --no-create-home --shell /usr/sbin/nologin gateway
COPY --from=build /out/bin/local_gateway /usr/local/bin/local_gateway
USER gateway
EXPOSE 8080
# The inspector, when asked for with --inspect 0.0.0.0:8081; publish it on the host's
# loopback only (-p 127.0.0.1:8081:8081): it hands out CAPTCHA answers.
EXPOSE 8081
# The log goes to standard error, which `docker logs` shows. SIGTERM (docker stop) and
# SIGINT end the server within a second, once the log is written out, also as PID 1.
ENTRYPOINT ["/usr/local/bin/local_gateway"]
