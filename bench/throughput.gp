# Throughput against concurrent keep-alive channels, the library beside the floor server.
# Called with: gnuplot -e "data='...'; output='...'" throughput.gp
set terminal png size 800,500
set output output
set title "Keep-alive round trips: throughput against concurrent channels"
set xlabel "concurrent channels"
set ylabel "requests per second (median of the rounds)"
set logscale x 2
set xtics (1, 2, 4, 8, 16)
set xrange [0.8:20]
set yrange [0:*]
set key top left
set grid
plot data using 1:2 with linespoints lw 2 title "floor server", \
     data using 1:3 with linespoints lw 2 title "quorlin"
