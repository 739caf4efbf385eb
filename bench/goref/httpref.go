// The Go net/http reference of bench/http_bench.sh: POST /echo answers the
// request body as it came; any other path answers the bytes of the file of
// the same name (slashes and "?" as "_") in the directory given, with the
// content type the benchmarked server gave them. Prints "listening <addr>"
// once it listens.
//
//	go build -o httpref bench/goref/httpref.go
//	httpref 127.0.0.1:0 <dir>   # <dir>/<name> and <dir>/<name>.type
package main

import (
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"strings"
)

type reply struct {
	body  []byte
	ctype string
}

func main() {
	if len(os.Args) < 3 {
		fmt.Fprintln(os.Stderr, "usage: httpref <addr> <dir>")
		os.Exit(2)
	}
	replies := map[string]reply{}
	files, _ := filepath.Glob(filepath.Join(os.Args[2], "*"))
	for _, f := range files {
		if strings.HasSuffix(f, ".type") {
			continue
		}
		body, err := os.ReadFile(f)
		if err != nil {
			panic(err)
		}
		ctype, _ := os.ReadFile(f + ".type")
		replies[filepath.Base(f)] = reply{body, strings.TrimSpace(string(ctype))}
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/echo", func(w http.ResponseWriter, r *http.Request) {
		body, err := io.ReadAll(r.Body)
		if err != nil {
			http.Error(w, err.Error(), http.StatusBadRequest)
			return
		}
		w.Header().Set("Content-Type", "application/octet-stream")
		w.Write(body)
	})
	mux.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		name := strings.NewReplacer("/", "_", "?", "_", "&", "_", "=", "_").Replace(r.URL.RequestURI())
		rep, ok := replies[name]
		if !ok {
			http.NotFound(w, r)
			return
		}
		if rep.ctype != "" {
			w.Header().Set("Content-Type", rep.ctype)
		}
		w.Write(rep.body)
	})
	ln, err := net.Listen("tcp4", os.Args[1])
	if err != nil {
		panic(err)
	}
	fmt.Printf("listening %s\n", ln.Addr())
	os.Stdout.Sync()
	panic(http.Serve(ln, mux))
}
